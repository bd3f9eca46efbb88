// The message tile: offered while no supported card is detected; tells the user to attach
// a reader or to present the card.
#pragma once

#include "tiles/fields.h"
#include "tiles/tile_common.h"

namespace vornik {

// COM classes: destroyed by their own Release, so no virtual destructor shifts the
// platform's slots.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CMessageCredential : public ICredentialProviderCredential {
 public:
  CMessageCredential();

  VORNIK_TILE_METHODS

  HRESULT InitTile(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd, const FIELD_STATE_PAIR* rgfsp);

 protected:
  virtual ~CMessageCredential();

 private:
  void SetTexts();

  LONG _cRef = 1;
  TileFields<SFI_MSG_NUM_FIELDS> _fields;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
