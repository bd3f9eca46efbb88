#include "card/record.h"

#include <cstring>

#include "crypto/record_cipher.h"
#include "base/wipe.h"

namespace vornik {
namespace {

// Cipher state keyed by ATR + card identifier; wiped when it goes.
class RecordCipher {
 public:
  RecordCipher(const uint8_t* atr, size_t atrLength, const uint8_t* cardId, size_t cardIdLength) {
    if (!atr || !cardId || atrLength == 0 || atrLength > kAtrMax || cardIdLength == 0 ||
        cardIdLength > kCardIdSize) {
      return;
    }
    uint8_t key[kRecordKeyMax];
    std::memcpy(key, atr, atrLength);
    std::memcpy(key + atrLength, cardId, cardIdLength);
    ok_ = CipherKeySetup(state_, key, static_cast<int>(atrLength + cardIdLength));
    SecureWipe(key, sizeof key);
  }
  ~RecordCipher() { SecureWipe(state_, sizeof state_); }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  bool ok() const { return ok_; }
  // Every call starts the keystream afresh.
  void Crypt(const uint8_t* in, size_t length, uint8_t* out) const {
    if (length == 0) return;
    std::memcpy(out, in, length);
    CipherCrypt(state_, out, static_cast<int>(length));
  }

 private:
  uint8_t state_[256] = {};
  bool ok_ = false;
};

size_t StringLength(const char* s) { return s ? strnlen(s, kRecordStringSize) : 0; }

}  // namespace

size_t CredentialAreaSize(uint8_t cardType) {
  const CardFamily* f = FamilyOfType(cardType);
  return f != nullptr ? f->areaSize : 0;
}

size_t EncodedRecordLength(const char* userName, const char* domain, const char* password) {
  return 6 + StringLength(userName) + StringLength(domain) + StringLength(password);
}

RecordResult EncodeRecord(const uint8_t* atr, size_t atrLength, const uint8_t* cardId,
                          size_t cardIdLength, const char* userName, const char* domain,
                          const char* password, uint8_t* area, size_t areaSize,
                          size_t* encodedLength) {
  if (encodedLength) *encodedLength = 0;
  if (!area) return RecordResult::kTooLarge;
  std::memset(area, 0, areaSize);
  const char* strings[3] = {userName, domain, password};
  const uint8_t tags[3] = {kRecordTagUserName, kRecordTagDomain, kRecordTagPassword};
  for (const char* s : strings) {
    if (StringLength(s) > kRecordFieldMax) return RecordResult::kStringTooLong;
  }
  const size_t total = EncodedRecordLength(userName, domain, password);
  if (total > areaSize) return RecordResult::kTooLarge;
  RecordCipher cipher(atr, atrLength, cardId, cardIdLength);
  if (!cipher.ok()) return RecordResult::kNoKey;
  size_t pos = 0;
  for (int f = 0; f < 3; ++f) {
    const size_t n = StringLength(strings[f]);
    area[pos++] = tags[f];
    area[pos++] = static_cast<uint8_t>(n);
    cipher.Crypt(reinterpret_cast<const uint8_t*>(strings[f]), n, area + pos);
    pos += n;
  }
  if (encodedLength) *encodedLength = total;
  return RecordResult::kOk;
}

RecordResult DecodeRecord(const uint8_t* atr, size_t atrLength, const uint8_t* cardId,
                          size_t cardIdLength, const uint8_t* data, size_t length,
                          char* userName, char* domain, char* password) {
  char* strings[3] = {userName, domain, password};
  size_t used[3] = {0, 0, 0};
  for (char* s : strings) {
    if (s) std::memset(s, 0, kRecordStringSize);
  }
  if (!userName || !domain || !password) return RecordResult::kNoKey;
  RecordCipher cipher(atr, atrLength, cardId, cardIdLength);
  if (!cipher.ok()) return RecordResult::kNoKey;
  if (!data) length = 0;

  uint8_t plain[kRecordFieldMax];
  RecordResult result = RecordResult::kOk;
  size_t pos = 0;
  while (pos < length) {
    const uint8_t tag = data[pos];
    if (tag < kRecordTagUserName || tag > kRecordTagPassword) {
      ++pos;  // not a field: skipped
      continue;
    }
    // A field's length byte and its bytes must lie inside what was read.
    if (pos + 1 >= length || data[pos + 1] > length - pos - 2) {
      result = RecordResult::kDamaged;
      break;
    }
    const size_t n = data[pos + 1];
    cipher.Crypt(data + pos + 2, n, plain);
    const int f = tag - kRecordTagUserName;
    const size_t room = kRecordStringSize - 1 - used[f];
    const size_t take = n < room ? n : room;  // a string never exceeds 259 bytes
    std::memcpy(strings[f] + used[f], plain, take);
    used[f] += take;
    pos += 2 + n;
  }
  SecureWipe(plain, sizeof plain);
  if (result != RecordResult::kOk) {
    for (char* s : strings) SecureWipe(s, kRecordStringSize);
  }
  return result;
}

bool IsEmptyArea(const uint8_t* area, size_t length, EmptyArea rule) {
  if (!area || length < kEmptyCheckLength) return false;
  bool zeros = true;
  bool ones = true;
  for (size_t i = 0; i < kEmptyCheckLength; ++i) {
    zeros = zeros && area[i] == 0x00;
    ones = ones && area[i] == 0xFF;
  }
  switch (rule) {
    case EmptyArea::kZeros: return zeros;
    case EmptyArea::kOnes: return ones;
    case EmptyArea::kZerosOrOnes: return zeros || ones;
  }
  return false;
}

void MifareCardId(const uint8_t uid[4], uint8_t cardId[kCardIdSize]) {
  std::memcpy(cardId, uid, 4);
  std::memcpy(cardId + 4, uid, 4);
}

void DesfireCardId(const uint8_t uid[7], uint8_t cardId[kCardIdSize]) {
  std::memcpy(cardId, uid, 7);
  cardId[7] = 0;
}

bool QvbaCardId(const uint8_t* answer, size_t answerLength, uint8_t cardId[kCardIdSize]) {
  if (!answer || answerLength < kCplcCardIdOffset + kCardIdSize) return false;
  std::memcpy(cardId, answer + kCplcCardIdOffset, kCardIdSize);
  return true;
}

}  // namespace vornik
