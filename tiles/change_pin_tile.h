// The change-PIN tile: old PIN, new PIN and its confirmation; the current card object
// changes the PIN on the card and the remembered PIN follows.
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
class CChangePINCredential : public ICredentialProviderCredential {
 public:
  CChangePINCredential();

  VORNIK_TILE_METHODS

  virtual HRESULT ResetValues();

  HRESULT InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                   const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd, const FIELD_STATE_PAIR* rgfsp);

 protected:
  virtual ~CChangePINCredential();

 private:
  HRESULT ChangePin();
  void ShowPinFieldsEmpty();
  void Notify();

  HWND _hwnd = nullptr;
  LONG _cRef = 1;
  CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
  TileFields<SFI_CPIN_NUM_FIELDS> _fields;
  BOOL _bHexInput = FALSE;
  bool _bMismatchShown = false;
  BOOL _bErrorShown = FALSE;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
