// The credential record: encoding and decoding without a card, the fixed vectors of every
// family, the size limits and the bounds of decoding.
#include "card/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scripted_card.h"

namespace {

using sim::Bytes;
using sim::Hex;
using vornik::RecordResult;

const Bytes kAtr = Hex("3B 9C 96 81 31 FE 45 80 57 53 49 43 52 59 50 54 82 90 00 92");
const Bytes kCid = Hex("53 49 43 00 00 00 00 01");

struct Decoded {
  char user[vornik::kRecordStringSize];
  char domain[vornik::kRecordStringSize];
  char password[vornik::kRecordStringSize];
};

RecordResult Decode(const Bytes& atr, const Bytes& cid, const Bytes& data, Decoded& out) {
  std::memset(&out, 'x', sizeof out);  // decoding must clear what was there
  return vornik::DecodeRecord(atr.data(), atr.size(), cid.data(), cid.size(), data.data(),
                              data.size(), out.user, out.domain, out.password);
}

Bytes Encode(const Bytes& atr, const Bytes& cid, const std::string& u, const std::string& d,
             const std::string& p, size_t area, RecordResult* result = nullptr) {
  Bytes out(area, 0xEE);
  size_t length = 99;
  const RecordResult r = vornik::EncodeRecord(atr.data(), atr.size(), cid.data(), cid.size(),
                                              u.c_str(), d.c_str(), p.c_str(), out.data(),
                                              out.size(), &length);
  if (result) *result = r;
  if (r == RecordResult::kOk) {
    EXPECT_EQ(length, 6 + u.size() + d.size() + p.size());
  } else {
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, Bytes(area, 0)) << "a refused record leaves the area zeroed";
  }
  return out;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '|')) f.push_back(item);
  if (!line.empty() && line.back() == '|') f.push_back("");
  return f;
}

// Cards enrolled elsewhere stay readable, and we write the same bytes.
TEST(CredentialRecord, FixedVectorOfEveryFamilyDecodesAndEncodesToTheCheckedInBytes) {
  std::ifstream in(VORNIK_CARD_TEST_DATA "/record_vectors.txt");
  ASSERT_TRUE(in) << "record_vectors.txt";
  const std::pair<std::string, size_t> families[] = {
      {"sicrypt", vornik::CredentialAreaSize(vornik::kCardTypeSicrypt)},
      {"mifare", vornik::CredentialAreaSize(vornik::kCardTypeMifare)},
      {"desfire", vornik::CredentialAreaSize(vornik::kCardTypeDesfire)},
      {"qvba", vornik::CredentialAreaSize(vornik::kCardTypeQvba)},
  };
  int seen = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = Split(line);
    ASSERT_EQ(f.size(), 7u) << line;
    std::string family = f[0];
    family.erase(family.find_last_not_of(' ') + 1);
    size_t area = 0;
    for (const auto& [name, size] : families) {
      if (name == family) area = size;
    }
    ASSERT_NE(area, 0u) << family;
    SCOPED_TRACE(family);
    const Bytes atr = Hex(f[1]), cid = Hex(f[2]);
    const std::string user = Str(Hex(f[3])), domain = Str(Hex(f[4])), password = Str(Hex(f[5]));
    Bytes card = Hex(f[6]);
    card.resize(area, 0);

    Decoded d;
    ASSERT_EQ(Decode(atr, cid, card, d), RecordResult::kOk);
    EXPECT_EQ(std::string(d.user), user);
    EXPECT_EQ(std::string(d.domain), domain);
    EXPECT_EQ(std::string(d.password), password);
    EXPECT_EQ(Encode(atr, cid, user, domain, password, area), card);
    ++seen;
  }
  EXPECT_EQ(seen, 4);
}

TEST(CredentialRecord, LayoutEmptyDomainAndEqualFieldsAsStored) {
  const Bytes area = Encode(kAtr, kCid, "same", "", "same", 240);
  EXPECT_EQ(area[0], 0x80);
  EXPECT_EQ(area[1], 4);
  EXPECT_EQ(Bytes(area.begin() + 6, area.begin() + 8), Hex("81 00"));  // empty domain
  EXPECT_EQ(area[8], 0x82);
  EXPECT_EQ(area[9], 4);
  // Every field starts the keystream afresh: equal plain text, equal bytes.
  EXPECT_EQ(Bytes(area.begin() + 2, area.begin() + 6), Bytes(area.begin() + 10, area.begin() + 14));
  EXPECT_NE(Str(Bytes(area.begin() + 2, area.begin() + 6)), "same");
  EXPECT_EQ(Bytes(area.begin() + 14, area.end()), Bytes(240 - 14, 0));
  Decoded d;
  ASSERT_EQ(Decode(kAtr, kCid, area, d), RecordResult::kOk);
  EXPECT_STREQ(d.domain, "");
}

TEST(CredentialRecord, RecordOfOneCardDoesNotDecodeOnAnother) {
  const Bytes area = Encode(kAtr, kCid, "alice", "CORP", "Secret-1", 48);
  Decoded d;
  const Bytes otherCid = Hex("53 49 43 00 00 00 00 02");
  ASSERT_EQ(Decode(kAtr, otherCid, area, d), RecordResult::kOk);
  EXPECT_STRNE(d.password, "Secret-1");
  EXPECT_STRNE(d.user, "alice");
  Bytes otherAtr = kAtr;
  otherAtr.back() ^= 1;
  ASSERT_EQ(Decode(otherAtr, kCid, area, d), RecordResult::kOk);
  EXPECT_STRNE(d.password, "Secret-1");
  EXPECT_NE(Encode(kAtr, otherCid, "alice", "CORP", "Secret-1", 48), area);
}

TEST(CredentialRecord, SizeLimits) {
  const std::string s14(14, 'a'), s15(15, 'a'), s255(255, 'b'), s256(256, 'b');
  RecordResult r;
  // 14 + 14 + 14 + 6 = 48 fits the contactless areas; one byte more does not.
  Encode(kAtr, kCid, s14, s14, s14, 48, &r);
  EXPECT_EQ(r, RecordResult::kOk);
  Encode(kAtr, kCid, s15, s14, s14, 48, &r);
  EXPECT_EQ(r, RecordResult::kTooLarge);
  // A 255-byte string fits its length byte and decodes whole; 256 is refused even where
  // the area would hold it.
  Bytes area = Encode(kAtr, kCid, "", "", s255, 300, &r);
  EXPECT_EQ(r, RecordResult::kOk);
  Decoded d;
  ASSERT_EQ(Decode(kAtr, kCid, area, d), RecordResult::kOk);
  EXPECT_EQ(std::string(d.password), s255);
  Encode(kAtr, kCid, "", "", s256, 300, &r);
  EXPECT_EQ(r, RecordResult::kStringTooLong);
  // 240-byte areas: 234 bytes of strings fit, 235 do not.
  Encode(kAtr, kCid, std::string(200, 'u'), "", std::string(34, 'p'), 240, &r);
  EXPECT_EQ(r, RecordResult::kOk);
  Encode(kAtr, kCid, std::string(200, 'u'), "", std::string(35, 'p'), 240, &r);
  EXPECT_EQ(r, RecordResult::kTooLarge);
  // No key: no ATR, or an ATR longer than the card objects keep.
  Encode({}, kCid, "a", "b", "c", 48, &r);
  EXPECT_EQ(r, RecordResult::kNoKey);
  Encode(Bytes(33, 0x3B), kCid, "a", "b", "c", 48, &r);
  EXPECT_EQ(r, RecordResult::kNoKey);
}

TEST(CredentialRecord, DecodingWalksFieldsSkipsOtherBytesAndAppendsRepeatedTags) {
  const Bytes enc = Encode(kAtr, kCid, "ab", "", "", 48);
  const Bytes field(enc.begin(), enc.begin() + 4);  // 80 02 <ab>
  Bytes data = {0x00, 0x7F};
  data.insert(data.end(), field.begin(), field.end());
  data.push_back(0x55);
  data.insert(data.end(), field.begin(), field.end());
  Decoded d;
  ASSERT_EQ(Decode(kAtr, kCid, data, d), RecordResult::kOk);
  EXPECT_STREQ(d.user, "abab");

  // A string never grows past 259 bytes: what does not fit is dropped.
  const Bytes big = Encode(kAtr, kCid, std::string(200, 'z'), "", "", 206);
  Bytes twice(big.begin(), big.end());
  twice.insert(twice.end(), big.begin(), big.end());
  ASSERT_EQ(Decode(kAtr, kCid, twice, d), RecordResult::kOk);
  EXPECT_EQ(std::string(d.user), std::string(259, 'z'));
}

TEST(CredentialRecord, FieldRunningPastTheDataReadIsDamagedAndReadsNoFurther) {
  const Bytes enc = Encode(kAtr, kCid, "alice", "CORP", "pw", 48);
  Decoded d;
  // Cut inside the password (length byte says 2, one byte present), or after a tag.
  for (size_t cut : {size_t{16}, size_t{14}, size_t{1}}) {
    SCOPED_TRACE(cut);
    // The bytes are copied into a buffer of exactly `cut` bytes: a read past it is caught
    // by the address sanitizer.
    const Bytes shortData(enc.begin(), enc.begin() + static_cast<long>(cut));
    EXPECT_EQ(Decode(kAtr, kCid, shortData, d), RecordResult::kDamaged);
    EXPECT_STREQ(d.user, "");
    EXPECT_STREQ(d.password, "");
  }
  EXPECT_EQ(Decode(kAtr, kCid, {}, d), RecordResult::kOk);
}

TEST(CredentialRecord, EmptyAreaRulesAndCardIdentifiers) {
  struct Case {
    Bytes head;
    bool zeros, ones, either;
  } cases[] = {
      {Bytes(10, 0x00), true, false, true},
      {Bytes(10, 0xFF), false, true, true},
      {Hex("00 00 00 00 00 00 00 00 00 01"), false, false, false},
      {Hex("80 00 81 00 82 00 00 00 00 00"), false, false, false},
      {Bytes(9, 0x00), false, false, false},  // shorter than the bytes checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::ToHex(c.head));
    EXPECT_EQ(vornik::IsEmptyArea(c.head.data(), c.head.size(), vornik::EmptyArea::kZeros), c.zeros);
    EXPECT_EQ(vornik::IsEmptyArea(c.head.data(), c.head.size(), vornik::EmptyArea::kOnes), c.ones);
    EXPECT_EQ(vornik::IsEmptyArea(c.head.data(), c.head.size(), vornik::EmptyArea::kZerosOrOnes),
              c.either);
  }
  uint8_t cid[8];
  const Bytes uid4 = Hex("4D 1F 00 A7"), uid7 = Hex("04 52 6B 2A 91 3C 80");
  vornik::MifareCardId(uid4.data(), cid);
  EXPECT_EQ(Bytes(cid, cid + 8), Hex("4D 1F 00 A7 4D 1F 00 A7"));
  vornik::DesfireCardId(uid7.data(), cid);
  EXPECT_EQ(Bytes(cid, cid + 8), Hex("04 52 6B 2A 91 3C 80 00"));
  Bytes cplc(3 + 42);
  for (size_t i = 0; i < cplc.size(); ++i) cplc[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(vornik::QvbaCardId(cplc.data(), cplc.size(), cid));
  EXPECT_EQ(Bytes(cid, cid + 8), Hex("0D 0E 0F 10 11 12 13 14"));
  EXPECT_FALSE(vornik::QvbaCardId(cplc.data(), 20, cid));  // one byte short
  EXPECT_TRUE(vornik::QvbaCardId(cplc.data(), 21, cid));
}

}  // namespace
