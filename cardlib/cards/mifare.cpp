/*
 * Talks to a MIFARE Classic card through class FF commands to the reader, each answer being
 * checked with Accepted before it counts. The shared state is m_nAuthSector: Authenticate sets it,
 * and ReadBinary and UpdateBinary take their block numbers from it through SectorBlocks, not from
 * the caller. LoadKey has to fill the reader slot that Authenticate then names.
 */
#include "cardlib/cards/mifare.h"

#include "cardlib/cards/card_io.h"

namespace brisco {

using detail::Send;
using detail::Accepted;

namespace {

// PC/SC part 3 storage-card commands (class FF).
constexpr BYTE kCla = 0xFF;
constexpr BYTE kInsLoadKeys = 0x82;
constexpr BYTE kInsGeneralAuthenticate = 0x86;
constexpr BYTE kInsReadBinary = 0xB0;
constexpr BYTE kInsUpdateBinary = 0xD6;
constexpr BYTE kAuthenticateVersion = 0x01;
constexpr int kBlockSize = 16;
constexpr int kKeySize = 6;
constexpr int kReadBytes = 48;   // the three data blocks of a sector
constexpr int kMaxUpdate = 64;   // four blocks, the fourth of a small sector its trailer
constexpr int kSmallSectors = 32;

}  // namespace

CMifare::CMifare() : m_nAuthSector(kNoSector) {}

bool CMifare::SectorBlocks(BYTE sector, int* first, int* blocks) {
  if (sector >= kSectors) return false;
  // Sector 5 starts at block 20, sector 33 at 32 * 4 + 1 * 16 = 144. The last sector, 39, starts
  // at 240 and ends at block 255.
  if (sector < kSmallSectors) {
    *first = sector * 4;
    *blocks = 4;
  } else {
    *first = kSmallSectors * 4 + (sector - kSmallSectors) * 16;
    *blocks = 16;
  }
  return true;
}

// Bytes FF 07 80 pass: c1 = 0, c2 = 0 and c3 = 8, whose inverses F, F and 7 stand in byte 6 (low,
// then high nibble) and in the low nibble of byte 7.
bool CMifare::AccessBitsConsistent(const BYTE* t) {
  // Byte 6: ~C2 (high nibble), ~C1; byte 7: C1, ~C3; byte 8: C3, C2 (MIFARE Classic data
  // sheet, access conditions).
  const BYTE c1 = t[7] >> 4, c2 = t[8] & 0x0F, c3 = t[8] >> 4;
  return (t[6] & 0x0F) == (~c1 & 0x0F) && (t[6] >> 4) == (~c2 & 0x0F) &&
         (t[7] & 0x0F) == (~c3 & 0x0F);
}

bool CMifare::GetSerialNumber(std::wstring& serial) { return detail::ReadUid(*this, serial); }

bool CMifare::ReadTagData(BYTE*, int*) { return false; }
bool CMifare::WriteTagData(BYTE*, int*) { return false; }

bool CMifare::LoadKey(BYTE keyNumber, BYTE* key, BYTE keyStructure) {
  if (m_hCard == 0 || key == nullptr) return false;
  const os::SecretBytes data(key, key + kKeySize);
  return Send(*this, kCla, kInsLoadKeys, keyStructure, keyNumber, data) && Accepted(*this);
}

bool CMifare::Authenticate(BYTE sector, BYTE keyType, BYTE keyNumber) {
  int first = 0, blocks = 0;
  if (m_hCard == 0 || !SectorBlocks(sector, &first, &blocks)) return false;
  const os::SecretBytes data = {kAuthenticateVersion, static_cast<BYTE>(first >> 8),
                                static_cast<BYTE>(first & 0xFF), keyType, keyNumber};
  // Whatever the reader did with a failed attempt, no sector counts as authenticated.
  m_nAuthSector = kNoSector;
  if (!Send(*this, kCla, kInsGeneralAuthenticate, 0x00, 0x00, data) || !Accepted(*this)) {
    return false;
  }
  m_nAuthSector = sector;
  return true;
}

bool CMifare::ReadBinary(BYTE* out, int* length) {
  int first = 0, blocks = 0;
  if (m_hCard == 0 || m_nAuthSector == kNoSector || out == nullptr || length == nullptr ||
      *length != kReadBytes || !SectorBlocks(m_nAuthSector, &first, &blocks)) {
    return false;
  }
  for (int i = 0; i < kReadBytes / kBlockSize; ++i) {
    const int block = first + i;
    if (!Send(*this, kCla, kInsReadBinary, static_cast<BYTE>(block >> 8),
              static_cast<BYTE>(block & 0xFF), kBlockSize) ||
        !Accepted(*this) || detail::DataLength(*this) != kBlockSize) {
      return false;
    }
    // Blocks are copied as they arrive, so a failure on the third leaves 32 bytes in out although
    // the result is false.
    std::copy(ucResponse, ucResponse + kBlockSize, out + i * kBlockSize);
  }
  return true;
}

bool CMifare::UpdateBinary(BYTE* data, int* length) {
  int first = 0, blocks = 0;
  if (m_hCard == 0 || m_nAuthSector == kNoSector || data == nullptr || length == nullptr ||
      *length < 0 || *length % kBlockSize != 0 || *length > kMaxUpdate ||
      !SectorBlocks(m_nAuthSector, &first, &blocks)) {
    return false;
  }
  const int count = *length / kBlockSize;
  // At most four blocks come in, so this matches only in a 4-block sector, with the trailer at
  // data + 48. Checking before the loop keeps a bad trailer from leaving the data blocks half
  // updated.
  if (count == blocks && !AccessBitsConsistent(data + (blocks - 1) * kBlockSize)) return false;
  // Ascending order writes a trailer last. A failure midway leaves the earlier blocks written; a
  // zero length sends nothing and succeeds.
  for (int i = 0; i < count; ++i) {
    const int block = first + i;
    const os::SecretBytes bytes(data + i * kBlockSize, data + (i + 1) * kBlockSize);
    if (!Send(*this, kCla, kInsUpdateBinary, static_cast<BYTE>(block >> 8),
              static_cast<BYTE>(block & 0xFF), bytes) ||
        !Accepted(*this)) {
      return false;
    }
  }
  return true;
}

}  // namespace brisco
