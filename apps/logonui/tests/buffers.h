// Serializations built field by field from Microsoft's documented layouts, for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace logonui::testing {

struct Buffer {
  std::vector<uint8_t> b;
  void U16(uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  }
  void Str64(size_t bytes, uint64_t offset) {
    U16(static_cast<uint16_t>(bytes));
    U16(static_cast<uint16_t>(bytes));
    U32(0);
    U64(offset);
  }
  void Str32(size_t bytes, uint32_t offset) {
    U16(static_cast<uint16_t>(bytes));
    U16(static_cast<uint16_t>(bytes));
    U32(offset);
  }
  void Text(const char16_t* s) { Text(std::u16string(s)); }
  template <class S>
  void Text(const S& s) {
    for (auto c : s) U16(static_cast<uint16_t>(c));
  }
};

// KERB_INTERACTIVE_UNLOCK_LOGON, 64-bit, strings after the 64-byte header.
template <class S>
std::vector<uint8_t> UnlockLogon(uint32_t type, const S& d, const S& u, const S& p) {
  Buffer x;
  x.U32(type);
  x.U32(0);
  size_t at = 64;
  x.Str64(d.size() * 2, at);
  at += d.size() * 2;
  x.Str64(u.size() * 2, at);
  at += u.size() * 2;
  x.Str64(p.size() * 2, at);
  x.U64(0x1122334455667788ull);
  x.Text(d);
  x.Text(u);
  x.Text(p);
  return x.b;
}

// KERB_CHANGEPASSWORD_REQUEST, 64-bit, strings after the 80-byte header.
template <class S>
std::vector<uint8_t> ChangePasswordRequest(const S& d, const S& u, const S& oldPw,
                                           const S& newPw) {
  Buffer x;
  x.U32(7);
  x.U32(0);
  size_t at = 80;
  for (const S* s : {&d, &u, &oldPw, &newPw}) {
    x.Str64(s->size() * 2, at);
    at += s->size() * 2;
  }
  x.b.push_back(0);
  x.b.insert(x.b.end(), 7, 0);
  for (const S* s : {&d, &u, &oldPw, &newPw}) x.Text(*s);
  return x.b;
}

}  // namespace logonui::testing
