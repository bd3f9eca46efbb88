// The enrollment tile: writes a Windows account (user name, domain, password) as the
// credential record of an empty card.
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
class CEnrollCredential : public ICredentialProviderCredential {
 public:
  CEnrollCredential();

  VORNIK_TILE_METHODS

  virtual HRESULT ResetValues();

  HRESULT InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                   const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd, const FIELD_STATE_PAIR* rgfsp);

 protected:
  virtual ~CEnrollCredential();

 private:
  HRESULT Enroll();
  void Notify();

  HWND _hwnd = nullptr;
  LONG _cRef = 1;
  CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
  TileFields<SFI_ENR_NUM_FIELDS> _fields;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
