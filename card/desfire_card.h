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

// The logon application as the personalisation creates it: key settings E (each key
// changes itself), configuration changeable, creation and listing with the master key
// only (0B: listing free); two AES keys (bits 7-6 10): 0 the application master key, 1 the
// PIN key. File 0, of the credential area's size, is read, written and read-written with
// key 1 and its settings changed with key 0 (access rights 1 1 1 0).
inline constexpr BYTE kDesfireLogonKeySettings = 0xEB;
inline constexpr BYTE kDesfireLogonKeys = 0x82;
inline constexpr BYTE kDesfireMasterKeyNumber = 0;
inline constexpr BYTE kDesfireCredentialFile = 0;
inline constexpr BYTE kDesfireCredentialFileAccess[2] = {0x10, 0x11};
// The native status of an application or file that exists already.
inline constexpr int kDesfireDuplicate = 0xDE;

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

  // The personalisation's native commands, one APDU each. Each returns the native status
  // of the answer (91 xx: xx, so 0x00 is success; any other status word: 0x100 | SW2),
  // or -1 when no answer came (the card may have carried the command out).
  // SelectApplication of the card level (AID 00 00 00).
  int SelectCardLevel();
  // CreateApplication: aid (3 bytes, least significant first as the path value holds it),
  // the key settings and the key count with the crypto method in bits 7-6.
  int CreateApplication(const BYTE aid[3], BYTE keySettings, BYTE keyCount);
  // CreateStdDataFile of plain communication: the file number, the access rights (2
  // bytes, least significant first) and the size.
  int CreateStdDataFile(BYTE fileNumber, const BYTE access[2], DWORD size);
  // ChangeKey of the key this connection is authenticated with (Authenticate) to newKey,
  // version 0: the cryptogram is the new key, its version and the CRC-32 of C4, key
  // number, key and version, AES-CBC under the session key from a zero chaining value.
  // The card drops the authentication with the change; the session key is wiped.
  int ChangeAuthenticatedKey(BYTE keyNumber, const BYTE newKey[16]);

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
  // Sends the wrapped native command and gives its status as the personalisation's
  // commands return it.
  int NativeStatus(BYTE code, const BYTE* params, size_t length, bool mask);
  void WipeKeys();
};

// The AES key of a PIN: its bytes (at most 8), zeros up to 8 bytes, then the same 8 again.
void MakeDesfirePinKey(const BYTE* pin, int length, BYTE key[16]);

}  // namespace vornik
