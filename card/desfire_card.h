// CDESfireCard: NXP DESFire EV1 cards (card type 5). The record lives in standard data
// file 0 (48 bytes) of the application named by the "DESfire" path setting; reading and
// writing it needs AES-128 authentication with key 1 of that application, and key 1 is the
// PIN (its bytes, zeros up to 8 bytes, twice). Changing the PIN changes key 1.
//
// Native commands go wrapped in ISO/IEC 7816-4 APDUs (CLA 90, INS the command code, P1 P2
// 00, Lc and the parameters, Le 00); the card answers data and 91 with its native status.
// Only 91 00 is success, and 91 AF only where an exchange continues (after the first part
// of the authentication); every other native status is the refusal of its command.
#pragma once

#include "card/smart_card.h"
#include "crypto/aes.h"

namespace vornik {

inline constexpr int kDesfirePinMax = 8;
inline constexpr BYTE kDesfirePinKeyNumber = 1;

class CDESfireCard : public CSmartCard {
 public:
  explicit CDESfireCard(CReader* reader = nullptr);
  ~CDESfireCard() override;

  bool ChangePIN() override;
  int CheckPINandState() override;
  int GetCID() override;
  bool ReadCredentialFile(BYTE* buffer, int* length) override;
  bool WriteCredentialFile() override;
  bool EraseCredentialFile() override;
  // Also the PIN key, the session key and the chaining value.
  void WipeSecrets() override;

  // Selects the application of the "DESfire" path setting.
  bool SelectApplication();
  // The three-pass AES authentication of EV1 with key `keyNumber` (16-byte key); on
  // success the session key is ucSessionKey and ucKey.
  bool Authenticate(BYTE keyNumber, const BYTE* key);

  AesContext aes;
  BYTE ucKey[16];         // the PIN key during authentication, the session key after it
  BYTE ucSessionKey[16];  // from the last successful authentication
  BYTE ucIV[16];          // CBC chaining value carried from one message to the next

 private:
  // SelectApplication, then Authenticate with the PIN key (iPINlen bytes): the opening
  // of every credential-file operation. authFailure: the status text of a refused
  // authentication (null keeps the authentication's own).
  bool OpenFile(const char* authFailure);
  // One write-data frame (file 0): the parameters, then length data bytes.
  bool WritePart(const BYTE* params, size_t paramsLength, const BYTE* data, size_t length);
  // The 48-byte file from area, the head zeroed first and written last.
  bool WriteParts(const BYTE* area);
  void EndOpenTransaction();
  void WipeKeys();
};

// The AES key of a PIN: its bytes (at most 8), zeros up to 8 bytes, then the same 8 again.
void MakeDesfirePinKey(const BYTE* pin, int length, BYTE key[16]);

}  // namespace vornik
