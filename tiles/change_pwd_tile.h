// The change-password tile (CPUS_CHANGE_PASSWORD): packs a Kerberos change-password
// request for the account last used with a card, and after Windows changed the password
// writes the new one into the card's credential record with the PIN remembered for it.
#pragma once

#include "tiles/fields.h"
#include "tiles/tile_common.h"

namespace vornik {

class CSampleProvider;

// COM classes: destroyed by their own Release, so no virtual destructor shifts the
// platform's slots.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CChangePwdCredential : public ICredentialProviderCredential {
 public:
  CChangePwdCredential();

  VORNIK_TILE_METHODS

  virtual HRESULT ResetValues();

  HRESULT InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                   const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd, const FIELD_STATE_PAIR* rgfsp);
  HRESULT MyInit(CSampleProvider* provider);
  void MyRelease();

 protected:
  virtual ~CChangePwdCredential();

 private:
  // Writes the new password into the card record; false (nothing sent to the card when
  // the identifier or the remembered PIN could not be read) when it did not happen.
  bool UpdateCard();
  void Notify();

  LONG _cRef = 1;
  CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
  TileFields<SFI_CPWD_NUM_FIELDS> _fields;
  CSampleProvider* _pProvider = nullptr;  // the back-pointer this tile set
  // The account of the last request (ANSI, as the card record holds it).
  char _sRequestUser[260] = {};
  char _sRequestDomain[260] = {};
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
