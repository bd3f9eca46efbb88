// CJCOP: a JCOP card through its GlobalPlatform card manager and the QVBA applet.
//
// Card-content management goes through a GlobalPlatform secure channel, Secure Channel
// Protocol 02 (GlobalPlatform Card v2.1.1 appendix E, v2.2 amendment), in the
// form JCOP cards speak it (i = 15 and i = 55): session keys from the three static keys
// and the card's sequence counter, mutual authentication by cryptograms, then a C-MAC on
// every command, computed over the modified header (CLA 84, Lc counting the MAC) with the
// MAC of the previous command, enciphered, as its ICV.
//
// The static keys are configuration: the client stores the card's ENC, MAC and DEK keys in
// ucStaticENC, ucStaticMAC and ucStaticDEK before Authenticate. The library holds no key of
// its own. Session keys are wiped when the channel ends (DisConnectCard, a failed
// Authenticate); static and session keys when the object is destroyed.
//
// Buffers: SelectFile, GetCPLCData and GetUsageCounter copy a card's answer into a buffer
// of the caller, which must hold kAnswerCapacity (256) bytes; a longer answer is refused.
// Every command keeps its data, C-MAC included, within 255 bytes: an operation whose data
// would not fit refuses before anything is sent.
//
// Status words of a refusal go to m_dwLastError (SW1 * 256 + SW2); success is 90 00, and
// for LOAD also 6A 00.
//
// The MAC chaining value g_ucMacChaining is process-wide: one secure channel per process
// at a time, its commands sent from one thread in order.
#pragma once

#include <cstdint>
#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/smart_card.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

// The card manager's and the QVBA applet's command values, named as GlobalPlatform Card
// v2.2 (chapter 11; the AIDs of GlobalPlatform 2.1.1 / Open Platform 2.0.1 JCOP cards)
// and ISO/IEC 7816-4 write them: CJCOP sends them, clients that build their own
// card-manager commands (GET STATUS, DELETE without related objects) take them from here.
namespace gp {

// Class bytes.
inline constexpr BYTE kClaIso = 0x00;
inline constexpr BYTE kClaGp = 0x80;       // INITIALIZE UPDATE
inline constexpr BYTE kClaSecured = 0x84;  // GlobalPlatform class with secure messaging (C-MAC)

// Instructions.
inline constexpr BYTE kInsSelect = 0xA4;
inline constexpr BYTE kInsGetResponse = 0xC0;
inline constexpr BYTE kInsGetData = 0xCA;
inline constexpr BYTE kInsVerify = 0x20;
inline constexpr BYTE kInsChangeReferenceData = 0x24;
inline constexpr BYTE kInsInitializeUpdate = 0x50;
inline constexpr BYTE kInsExternalAuthenticate = 0x82;
inline constexpr BYTE kInsInstall = 0xE6;
inline constexpr BYTE kInsLoad = 0xE8;
inline constexpr BYTE kInsDelete = 0xE4;
inline constexpr BYTE kInsGetStatus = 0xF2;
// The QVBA applet's own.
inline constexpr BYTE kInsUsageCounter = 0x57;
inline constexpr BYTE kInsImportKey = 0xD8;

// SELECT P1: by DF name (AID).
inline constexpr BYTE kSelectByName = 0x04;
// INITIALIZE UPDATE P1: the key version number; 00 takes the first available key set.
inline constexpr BYTE kKeyVersionAny = 0x00;
// EXTERNAL AUTHENTICATE P1: the security level, C-MAC.
inline constexpr BYTE kSecurityLevelCMac = 0x01;
// INSTALL P1.
inline constexpr BYTE kInstallForLoad = 0x02;
inline constexpr BYTE kInstallForInstallAndMakeSelectable = 0x0C;
// LOAD P1: more blocks follow, or the last block.
inline constexpr BYTE kLoadMoreBlocks = 0x00;
inline constexpr BYTE kLoadLastBlock = 0x80;
// DELETE P2: the object alone, or with its related objects.
inline constexpr BYTE kDeleteObject = 0x00;
inline constexpr BYTE kDeleteRelated = 0x80;
// GET STATUS P1: which part of the registry.
inline constexpr BYTE kGetStatusIssuerSecurityDomain = 0x80;
inline constexpr BYTE kGetStatusApplications = 0x40;
inline constexpr BYTE kGetStatusLoadFiles = 0x20;
inline constexpr BYTE kGetStatusLoadFilesAndModules = 0x10;
// GET STATUS P2: the legacy or the tagged (GlobalPlatform 2.2) answer, the next occurrence.
inline constexpr BYTE kGetStatusLegacy = 0x00;
inline constexpr BYTE kGetStatusTagged = 0x02;
inline constexpr BYTE kGetStatusNext = 0x01;

// Tags: of INSTALL's and DELETE's data, of GET DATA, and of the tagged GET STATUS answer
// (GlobalPlatform Card v2.2, 11.4).
inline constexpr BYTE kTagAid = 0x4F;
inline constexpr BYTE kTagInstallParameters = 0xC9;  // application specific parameters
inline constexpr unsigned kTagCplc = 0x9F7F;         // card production life cycle data
enum RegistryTag : unsigned {
  kTagRegistryEntry = 0xE3,  // GlobalPlatform registry related data
  kTagLifeCycleState = 0x9F70,
  kTagPrivileges = 0xC5,
  kTagLoadFileAid = 0xC4,    // executable load file AID (of an application)
  kTagModuleAid = 0x84,      // executable module AID (of a load file)
  kTagLoadFileVersion = 0xCE,
};

// Status words (SW1 * 256 + SW2).
inline constexpr DWORD kSwOk = 0x9000;
inline constexpr DWORD kSwMoreData = 0x6310;        // GET STATUS: more data available
inline constexpr DWORD kSwSecurityNotSatisfied = 0x6982;
inline constexpr DWORD kSwLoadAccepted = 0x6A00;    // LOAD: counted as accepted
inline constexpr DWORD kSwNotFound = 0x6A88;        // referenced data not found

// The card manager (issuer security domain) of JCOP cards, and the QVBA applet.
inline constexpr BYTE kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
inline constexpr BYTE kQvbaAid[] = {0xF0, 0x11, 0x11, 0x11, 0x11};
// The QVBA applet's PIN reference.
inline constexpr BYTE kQvbaPin = 0x01;

}  // namespace gp

// The MAC chaining value (ICV) of the secure channel; zero until a channel opens.
extern BYTE g_ucMacChaining[8];

// The data of INSTALL [for install and make selectable]: six length/value entries, sent
// as the low byte of each length followed by that many value bytes. A length above its
// field's size is refused.
struct BRISCO_API InstallParam {
  static constexpr size_t kAidSize = 12;
  static constexpr size_t kPrivilegesSize = 4;
  static constexpr size_t kParametersSize = 256;
  static constexpr size_t kTokenSize = 128;

  uint32_t dwLoadFileAIDLen;           // executable load file AID
  BYTE ucLoadFileAID[kAidSize];
  uint32_t dwModuleAIDLen;             // executable module AID
  BYTE ucModuleAID[kAidSize];
  uint32_t dwApplicationAIDLen;        // application (instance) AID
  BYTE ucApplicationAID[kAidSize];
  uint32_t dwPrivilegesLen;            // privileges (1 byte; 3 in GlobalPlatform 2.2)
  BYTE ucPrivileges[kPrivilegesSize];
  uint32_t dwInstallParamsLen;         // install parameters (C9 ...)
  BYTE ucInstallParams[kParametersSize];
  uint32_t dwInstallTokenLen;          // install token
  BYTE ucInstallToken[kTokenSize];
};

class BRISCO_API CJCOP : public CSmartCard {
 public:
  // Minimum size of the caller's buffer of SelectFile, GetCPLCData and GetUsageCounter.
  static constexpr int kAnswerCapacity = 256;
  // AIDs are 5 to 16 bytes (ISO/IEC 7816-5); SELECT takes a partial one.
  static constexpr int kMaxAid = 16;
  // The most data a command carries (Lc is one byte), and a C-MAC's size.
  static constexpr int kMaxCommandData = 255;
  static constexpr int kMacSize = 8;
  // m_dwLastError after an Authenticate whose card cryptogram did not match the static
  // keys (SCARD_W_SECURITY_VIOLATION).
  static constexpr DWORD kErrorCardCryptogram = 0x8010006A;
  // m_dwLastError after a DeleteApplet of an AID the card does not hold (6A 88):
  // ERROR_NOT_FOUND.
  static constexpr DWORD kErrorNotFound = 1168;

  CJCOP();
  ~CJCOP();
  CJCOP(const CJCOP&) = delete;
  CJCOP& operator=(const CJCOP&) = delete;

  bool GetSerialNumber(std::wstring& serial) override;         // slot 0
  // VerifyPIN and ChangePIN take an answer of exactly SW1 SW2; any other answer fails
  // (VerifyPIN then leaves pin empty, ChangePIN empties oldPin).
  bool VerifyPIN(std::wstring& pin, BYTE reference) override;  // slot 1

  // aid: a buffer of kAnswerCapacity bytes holding *length (1..16) AID bytes; the answer's
  // data replaces them and *length becomes its length.
  virtual bool SelectFile(BYTE* aid, int* length);                                     // slot 3
  virtual bool ChangePIN(std::wstring& oldPin, BYTE reference, std::wstring& newPin);  // slot 4

  // End the secure channel (session keys and chaining value wiped), then connect or
  // disconnect as CSmartCard's operations of the same names do.
  bool ConnectCard(std::wstring readerName, int exclusive);
  bool ConnectCard(int exclusive);
  int DisConnectCard();

  bool Select_CardManager();
  bool SelectQVBA();
  // out: kAnswerCapacity bytes; the answer's data (9F 7F, its length, the CPLC bytes).
  bool GetCPLCData(BYTE* out, int* length);
  // out: kAnswerCapacity bytes.
  bool GetUsageCounter(BYTE counter, BYTE* out);
  // key: exactly 32 hex digits.
  bool ImportKey(BYTE reference, std::wstring& key);

  // challenge: 28 bytes, the 8-byte host challenge first; the card's 28-byte answer (SCP02:
  // key diversification data, key information, sequence counter, card challenge, card
  // cryptogram) replaces it.
  bool InitializeUpdate(BYTE keyVersion, BYTE* challenge);
  // Opens the secure channel with security level C-MAC. Any failing step (the card
  // cryptogram not matching the static keys among them) disconnects the card.
  bool Authenticate();

  bool Install(BYTE p1, BYTE p2, BYTE* data, int length);
  bool Load(BYTE p1, BYTE p2, BYTE* block, int length);
  bool InstallSelectable(BYTE p1, BYTE p2, InstallParam& param);
  bool DeleteApplet(BYTE* aid, int length);

  // Appends the C-MAC to a command whose CLA is 84 and whose Lc counts its data: Lc grows
  // by 8 and the MAC is written at the data's end (command must hold length + 8 bytes).
  // False, with nothing changed, for a command that is not header, Lc and Lc data bytes,
  // or whose data would leave no room for the MAC.
  bool AddCMAC(BYTE* command, int& length);
  // g_ucMacChaining becomes its single-DES encryption under key's first 8 bytes.
  void PrepareICV(const BYTE* key);
  // ISO/IEC 9797-1 MAC algorithm 3 (DES retail MAC) with g_ucMacChaining as initial
  // value over length bytes (a multiple of 8: the caller pads). False for another length.
  bool Calc_R_MAC(const BYTE* data, int length, const BYTE* key, BYTE* out);

  BYTE ucSessionENC[16];
  BYTE ucSessionCMAC[16];
  BYTE ucSessionDEK[16];
  BYTE ucLastMAC[8];
  BYTE ucStaticENC[16];
  BYTE ucStaticMAC[16];
  BYTE ucStaticDEK[16];

 private:
  // Sends command into ucResponse; true when an answer with a status word came back.
  bool Send(const BYTE* command, int length);
  // SW1 SW2 of the last answer (0 when there is none).
  DWORD StatusWord() const;
  // True on 90 00; otherwise the status word goes to m_dwLastError.
  bool Accepted();
  // SELECT by AID (1..16 bytes), following 61 xx with GET RESPONSE when getResponse is set.
  bool SelectAid(const BYTE* aid, int length, bool getResponse);
  // After an answer 61 xx: GET RESPONSE for xx bytes.
  bool FetchResponse();
  // Sends a command of the secure channel: 84 ins p1 p2 Lc data + C-MAC.
  bool SendSecured(BYTE ins, BYTE p1, BYTE p2, const BYTE* data, int length);
  void EndChannel();
};

}  // namespace brisco

#pragma GCC diagnostic pop
