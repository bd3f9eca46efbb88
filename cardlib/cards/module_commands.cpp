/*
 * Builds the commands of a security module, sends them through the card object passed in and hands
 * answers back in the caller's buffers. The command functions check their arguments, send, and let
 * Accepted judge the status word before using answer data. Two of them go through SendWithMac,
 * which appends a MAC made by TripleDesCbcMac under the caller's key, and differ in their padding.
 * ModuleReadFile instead calls the module's own SelectFile and ReadBinary.
 */
#include "cardlib/cards/module_commands.h"

#include <cstring>

#include "cardlib/cards/card_io.h"
#include "crypto/des.h"

namespace brisco::detail {

namespace {

constexpr BYTE kClaIso = 0x00;
constexpr BYTE kInsSelect = 0xA4;
constexpr BYTE kInsGetResponse = 0xC0;
constexpr BYTE kInsExternalAuthenticate = 0x82;
constexpr BYTE kInsInternalAuthenticate = 0x88;
constexpr BYTE kInsLoadKeyFile = 0xD8;
constexpr BYTE kInsUpdateBinary = 0xD6;
constexpr BYTE kInsGetKvv = 0x69;
constexpr BYTE kInsReset = 0x9E;
constexpr BYTE kSelectPath = 0x08;
constexpr BYTE kAuthenticateP1 = 0x01;
constexpr size_t kCryptogramBytes = 16;
constexpr size_t kChallengeBytes = 8;
constexpr int kAuthenticationAnswer = 16;
constexpr int kKvvBytes = 2;
constexpr size_t kMacBytes = 8;
constexpr size_t kHeaderBytes = 5;  // CLA INS P1 P2 Lc
constexpr int kMaxKeyFileEx = 43;   // the command and its MAC fit 56 bytes
constexpr size_t kKeyBytes = 16;

// The command CLA INS P1 P2 Lc data, then the MAC over its first macLength bytes
// (zero-padded up to macLength), sent.
bool SendWithMac(CSmartCard& c, BYTE ins, BYTE p1, BYTE p2, const BYTE* data, int length,
                 size_t macLength, const BYTE* key) {
  // Lc already counts the MAC when the MAC is computed, so the MAC covers the length byte as sent:
  // 11 data bytes give Lc 19.
  os::SecretBytes command = {kClaIso, ins, p1, p2, static_cast<BYTE>(length + kMacBytes)};
  command.insert(command.end(), data, data + length);
  os::SecretBytes covered = command;
  // Padding goes into this copy only and is not sent. macLength must be at least header plus data,
  // or resize would cut bytes off the covered part.
  covered.resize(macLength, 0x00);
  BYTE mac[kMacBytes];
  if (!TripleDesCbcMac(covered.data(), covered.size(), key, mac)) return false;
  command.insert(command.end(), mac, mac + kMacBytes);
  SecureWipe(mac, sizeof(mac));
  return SendRaw(c, std::move(command));
}

}  // namespace

bool TripleDesCbcMac(const BYTE* bytes, size_t length, const BYTE* key, BYTE* mac) {
  if (length == 0 || length % 8 != 0) return false;
  int schedule[kDesScheduleInts];
  if (KeyInit(key, static_cast<int>(kKeyBytes), 0, schedule) != 0) return false;
  BYTE iv[8] = {};
  os::SecretBytes out(length);
  const bool ok = DES_CBC(bytes, static_cast<int>(length), iv, out.data(), schedule) == 0;
  // Through the chaining, the last block depends on every block before it. On failure mac is left
  // unwritten.
  if (ok) std::memcpy(mac, out.data() + length - kMacBytes, kMacBytes);
  SecureWipe(schedule, sizeof(schedule));
  SecureWipe(iv, sizeof(iv));
  return ok;
}

bool ModuleSelect(CSmartCard& c, BYTE* path, int* length, bool getResponse) {
  if (c.m_hCard == 0 || path == nullptr || length == nullptr || *length < 1 ||
      *length > static_cast<int>(kMaxLc)) {
    return false;
  }
  if (!Send(c, kClaIso, kInsSelect, kSelectPath, 0x00, os::SecretBytes(path, path + *length))) {
    return false;
  }
  // Only a bare status word is followed up. SW2 gives the count waiting: 61 1A asks for 26 bytes,
  // 61 00 for 256. Accepted below then judges the second answer.
  if (getResponse && c.iResponseLen == 2 && Judge(c) == Outcome::kMoreData) {
    const BYTE waiting = c.ucResponse[1];
    if (!Send(c, kClaIso, kInsGetResponse, 0x00, 0x00, waiting == 0 ? 256 : waiting)) return false;
  }
  return Accepted(c) && CopyData(c, path, length);
}

bool ModuleExternalAuthenticate(CSmartCard& c, BYTE* cryptogram, BYTE p2) {
  if (c.m_hCard == 0 || cryptogram == nullptr) return false;
  return Send(c, kClaIso, kInsExternalAuthenticate, kAuthenticateP1, p2,
              os::SecretBytes(cryptogram, cryptogram + kCryptogramBytes)) &&
         Accepted(c);
}

// The buffer is used both ways: 8 challenge bytes go out and 16 answer bytes come back over them,
// so it must hold 16. It stays unchanged unless exactly 16 bytes arrive.
bool ModuleInternalAuthenticate(CSmartCard& c, BYTE* challenge, BYTE p2) {
  if (c.m_hCard == 0 || challenge == nullptr) return false;
  if (!Send(c, kClaIso, kInsInternalAuthenticate, kAuthenticateP1, p2,
            os::SecretBytes(challenge, challenge + kChallengeBytes), kAuthenticationAnswer) ||
      !Accepted(c) || DataLength(c) != kAuthenticationAnswer) {
    return false;
  }
  std::memcpy(challenge, c.ucResponse, kAuthenticationAnswer);
  return true;
}

bool ModuleLoadKeyFile(CSmartCard& c, BYTE* data, int* length, BYTE p2, BYTE p1) {
  if (c.m_hCard == 0 || data == nullptr || length == nullptr || *length < 1 ||
      *length > static_cast<int>(kMaxLc)) {
    return false;
  }
  // Takes the answer's length, so the caller's *length keeps the command's length.
  int n = 0;
  return Send(c, kClaIso, kInsLoadKeyFile, p1, p2, os::SecretBytes(data, data + *length)) &&
         Accepted(c) && CopyData(c, data, &n);
}

// The lengths that pass are 3, 11, 19, 27, 35 and 43: 11 data bytes and the 5-byte header make 16,
// two full DES blocks.
bool ModuleLoadKeyFileEx(CSmartCard& c, BYTE* data, int* length, BYTE p2, BYTE p1, BYTE* key) {
  // No padding: header and data must end on a block boundary.
  if (c.m_hCard == 0 || data == nullptr || length == nullptr || key == nullptr || *length < 1 ||
      *length > kMaxKeyFileEx || (*length + kHeaderBytes) % 8 != 0) {
    return false;
  }
  int n = 0;
  return SendWithMac(c, kInsLoadKeyFile, p1, p2, data, *length, kHeaderBytes + *length, key) &&
         Accepted(c) && CopyData(c, data, &n);
}

bool ModuleUpdateBinaryEx(CSmartCard& c, BYTE* data, int* length, BYTE* key) {
  if (c.m_hCard == 0 || data == nullptr || length == nullptr || key == nullptr || *length < 1 ||
      *length > static_cast<int>(kMaxLc - kMacBytes)) {
    return false;
  }
  // 1 to 8 zero bytes: a full block of padding when header and data end on a boundary.
  const size_t covered = kHeaderBytes + static_cast<size_t>(*length);
  // With 4 data bytes, 9 are covered and 7 added, giving 16. With 11, 16 are covered and 8 added,
  // giving 24, where ModuleLoadKeyFileEx covers just the 16.
  const size_t padded = covered + (8 - covered % 8);
  return SendWithMac(c, kInsUpdateBinary, 0x00, 0x00, data, *length, padded, key) && Accepted(c) &&
         CopyData(c, data, length);
}

bool ModuleGetKVV(CSmartCard& c, BYTE* out, BYTE p2) {
  if (c.m_hCard == 0 || out == nullptr) return false;
  if (!Send(c, kClaIso, kInsGetKvv, 0x00, p2, kKvvBytes) || !Accepted(c) || DataLength(c) != kKvvBytes) {
    return false;
  }
  std::memcpy(out, c.ucResponse, kKvvBytes);
  return true;
}

bool ModuleReset(CSmartCard& c) {
  return c.m_hCard != 0 && Send(c, kClaIso, kInsReset, 0x00, 0x00) && Accepted(c);
}

bool ModuleReadFile(CSecurityModule& m, BYTE high, BYTE low, BYTE* out, int bytes) {
  BYTE path[kAnswerCapacity] = {high, low};
  int length = 2;
  if (!m.SelectFile(path, &length)) return false;
  // SelectFile may have changed length, so it is set again; a read of fewer bytes counts as a
  // failure.
  length = bytes;
  return m.ReadBinary(out, &length) && length == bytes;
}

}  // namespace brisco::detail
