// A second computation of the GlobalPlatform SCP02 secure channel (GlobalPlatform Card
// v2.1.1 appendix E) through OpenSSL's DES, for the tests of the host side
// (brisco's CJCOP) and of the card side (sim::CardManager). Tests only: OpenSSL is the
// oracle, never a part of the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// OpenSSL 3 deprecates its low-level DES interface; it is still the plainest oracle for
// single DES (EVP needs the legacy provider for it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace scp02_oracle {

using Bytes = std::vector<uint8_t>;

inline DES_key_schedule Schedule(const uint8_t* key8) {
  DES_cblock k;
  std::memcpy(k, key8, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  return ks;
}

inline void Block(const uint8_t* key8, const uint8_t* in, uint8_t* out, bool encrypt) {
  DES_key_schedule ks = Schedule(key8);
  DES_cblock i, o;
  std::memcpy(i, in, 8);
  DES_ecb_encrypt(&i, &o, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  std::memcpy(out, o, 8);
}

// Two-key triple-DES CBC, IV zero.
inline Bytes TdesCbc(const Bytes& key16, const Bytes& in) {
  DES_key_schedule k1 = Schedule(key16.data());
  DES_key_schedule k2 = Schedule(key16.data() + 8);
  DES_cblock iv = {};
  Bytes out(in.size());
  DES_ede2_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &k1, &k2, &iv,
                       DES_ENCRYPT);
  return out;
}

// 80 00 .. up to the next multiple of 8.
inline Bytes Pad(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 8 != 0) data.push_back(0x00);
  return data;
}

// Session key: 3DES-CBC of constant(2) counter(2) and 12 zero bytes under the static key.
inline Bytes SessionKey(const Bytes& staticKey, uint8_t c1, uint8_t c2, const uint8_t* counter) {
  Bytes block(16, 0);
  block[0] = c1;
  block[1] = c2;
  block[2] = counter[0];
  block[3] = counter[1];
  return TdesCbc(staticKey, block);
}

// The full triple-DES MAC of the cryptograms: last block of 3DES-CBC over the padded data.
inline Bytes FullMac(const Bytes& key16, const Bytes& data) {
  Bytes c = TdesCbc(key16, Pad(data));
  return Bytes(c.end() - 8, c.end());
}

inline Bytes CardCryptogram(const Bytes& sEnc, const Bytes& host, const Bytes& counter,
                            const Bytes& cardChallenge) {
  Bytes d = host;
  d.insert(d.end(), counter.begin(), counter.end());
  d.insert(d.end(), cardChallenge.begin(), cardChallenge.end());
  return FullMac(sEnc, d);
}

inline Bytes HostCryptogram(const Bytes& sEnc, const Bytes& host, const Bytes& counter,
                            const Bytes& cardChallenge) {
  Bytes d = counter;
  d.insert(d.end(), cardChallenge.begin(), cardChallenge.end());
  d.insert(d.end(), host.begin(), host.end());
  return FullMac(sEnc, d);
}

// ISO/IEC 9797-1 MAC algorithm 3 with DES over the padded data, initial value icv.
inline Bytes RetailMac(const Bytes& key16, const Bytes& icv, const Bytes& data) {
  Bytes padded = Pad(data);
  uint8_t chain[8];
  std::memcpy(chain, icv.data(), 8);
  for (size_t at = 0; at < padded.size(); at += 8) {
    for (int i = 0; i < 8; ++i) chain[i] ^= padded[at + static_cast<size_t>(i)];
    Block(key16.data(), chain, chain, true);
  }
  Block(key16.data() + 8, chain, chain, false);
  Block(key16.data(), chain, chain, true);
  return Bytes(chain, chain + 8);
}

// The chain of C-MACs of one session: the first command (EXTERNAL AUTHENTICATE) with ICV
// zero, every later one with the previous MAC enciphered under the C-MAC key's first half.
class MacChain {
 public:
  explicit MacChain(Bytes sMac) : key_(std::move(sMac)) {}
  // A chain that goes on from the MAC `previous` (its next ICV is previous enciphered).
  MacChain(Bytes sMac, Bytes previous) : key_(std::move(sMac)), last_(std::move(previous)), started_(true) {}
  // header (CLA 84 and Lc counting the MAC) followed by the data without MAC.
  Bytes Next(const Bytes& macInput) {
    Bytes icv(8, 0);
    if (started_) Block(key_.data(), last_.data(), icv.data(), true);
    last_ = RetailMac(key_, icv, macInput);
    started_ = true;
    return last_;
  }
  // The command as sent: the header's Lc grown by 8, the MAC appended.
  Bytes Wrap(Bytes command) {
    command[4] = static_cast<uint8_t>(command[4] + 8);
    Bytes mac = Next(command);
    command.insert(command.end(), mac.begin(), mac.end());
    return command;
  }
  const Bytes& Last() const { return last_; }

 private:
  Bytes key_;
  Bytes last_ = Bytes(8, 0);
  bool started_ = false;
};

}  // namespace scp02_oracle

#pragma GCC diagnostic pop
