// The PIN logon tile: asks for the card PIN, verifies it on the card, reads the account
// from the card's credential record and hands it to Windows (logon, unlock, or the
// credential prompt's buffer). Its links lead to the change-PIN tile and, with
// "OfferReset", erase the card's record for a new enrollment.
#pragma once

#include <optional>

#include "card/smart_card.h"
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
class CVerifyPINCredential : public ICredentialProviderCredential {
 public:
  CVerifyPINCredential();

  VORNIK_TILE_METHODS

  virtual HRESULT ResetValues();

  HRESULT InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                   const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd,
                   const FIELD_STATE_PAIR* rgfsp, DWORD dwCredUIFlags);
  // Makes provider the provider back-pointer; null clears it while it is still the one
  // this tile was given.
  void SetProvider(CSampleProvider* provider);

 protected:
  virtual ~CVerifyPINCredential();

 private:
  // The automatic PIN as hex text, or "" (the hex-input flag set when there is one).
  SecretWString AutoPinText(bool* present);
  // Wipes the PIN field, shows it empty, keeps status in the status line.
  void FailWith(const wchar_t* status);
  // Presents the PIN to the card (pin wiped after) and checks the card's state; false with
  // the card's text shown (FailWith) when either fails.
  bool PinAccepted(CSmartCard& card, BYTE (&pin)[kPinBytes], int length);
  // GetSerialization's work: CheckCard, FillFields, PackCredential in turn, until one ends
  // it with its answer.
  HRESULT LogonStep(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs);
  // The card present, its PIN accepted (and kept for a reset after a rejected logon), its
  // credential record read. The answer when the logon step ends here (an empty card goes
  // to the enrollment tile), none to go on.
  std::optional<HRESULT> CheckCard(CSmartCard* card);
  // The record's user, domain and password into the fields; the user, domain and PIN
  // remembered in the configuration store; the scenario logged. The answer when a field
  // cannot be set, none to go on.
  std::optional<HRESULT> FillFields(CSmartCard& card);
  // The fields packed for the scenario and handed out; a credential prompt's card sequence
  // ends here, a logon's stays open for ReportResult; the watch thread stops after the
  // card section.
  HRESULT PackCredential(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs);
  HRESULT ResetLink();
  void StoreRemembered(CSmartCard& card);
  // After a rejected logon: the kept PIN presented again to the card of the logon, once it
  // is recognised (on the connection left, else on a new one); never to another card.
  enum class LogonCard { kVerified, kOther, kNotVerified };
  LogonCard VerifyLogonCardAgain(CSmartCard& card);
  void ForgetPendingCard();
  bool StartCardTracking();
  void Notify();

  HWND _hwnd = nullptr;
  LONG _cRef = 1;
  CSampleProvider* _pProvider = nullptr;  // the back-pointer this tile set
  CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
  TileFields<SFI_NUM_FIELDS> _fields;
  DWORD _dwFieldCount = SFI_NUM_FIELDS - 1;
  BOOL _bHexInput = FALSE;
  DWORD _dwCredUIFlags = 0;
  BOOL _bMessageShown = FALSE;
  // The PIN the card accepted in the last logon step, until its result is reported.
  BYTE _ucPendingPIN[kPinBytes] = {};
  int _iPendingPINlen = -1;
  // The card that accepted it (its ATR and identifier, as its record is keyed).
  CardIdentity _pendingCard;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
