// vornik-carddemo: waits for a card in any reader of the platform's PC/SC stack, detects
// its family from the smart-card database name of its ATR, and for a SICRYPT card reads
// the card identifier and the PIN tries left with the card's own commands. With --pin it
// also verifies a PIN (the PIN itself is never printed).
//
//   vornik-carddemo [--timeout SECONDS] [--pin PIN] [--help] [--version]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/hex.h"
#include "os/codepage.h"
#include "os/handles.h"
#include "os/pcsc.h"
#include "os/pcsc_call.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n) { return HexText(p, n); }

std::string Narrow(const std::wstring& w) { return os::WideToMultiByte(CP_UTF8, w); }

// Walks a multi-string: texts that each end in a NUL, with one more NUL after the last. The step
// of size() + 1 jumps over a text and its terminator, so A, NUL, B, NUL, NUL gives A and B. A null
// pointer gives an empty list.
std::vector<std::wstring> SplitMulti(const wchar_t* m) {
  std::vector<std::wstring> out;
  while (m != nullptr && *m != L'\0') {
    out.emplace_back(m);
    m += out.back().size() + 1;
  }
  return out;
}

struct Family {
  const wchar_t* key;
  const char* label;
  int type;
};
// The card-name keys in the order the provider tests them: the first match decides.
const Family kFamilies[] = {
    {L"Infineon SICRYPT", "Infineon SICRYPT", 1}, {L"PROTOS", "PROTOS", 2},
    {L"idCOS", "idCOS", 3},          {L"MIFARE", "NXP MIFARE", 4},
    {L"DESfire", "NXP DESfire", 5},  {L"QVBA", "Quorvane Basic Applet", 6},
    {L"JCOP", "NXP JCOP", 6},
};

// Borrows the card handle and never disconnects it, so the ScopedCard in main has to outlive the
// Session.
class Session {
 public:
  explicit Session(SCARDHANDLE h, DWORD protocol) : h_(h), protocol_(protocol) {}
  // Sends one APDU; false on a PC/SC failure. The response keeps its status word.
  bool Send(const Bytes& apdu, Bytes& response, bool secret = false) {
    // A short APDU is answered with at most 256 data bytes and two status bytes, 258 in all, so
    // 512 leaves room. len goes in as the capacity and comes back as the length received.
    uint8_t buf[512];
    DWORD len = sizeof buf;
    const os::PcscResult r = PCSC_CALL(SCardTransmit, h_, os::PciFor(protocol_), apdu.data(),
                                       static_cast<DWORD>(apdu.size()), nullptr, buf, &len);
    if (!r) {
      std::printf("  transmit failed: 0x%08X\n", static_cast<unsigned>(r.status));
      return false;
    }
    response.assign(buf, buf + len);
    // A secret command longer than its five header bytes shows just those, CLA INS P1 P2 Lc; the
    // PIN starts at the sixth.
    std::string shown = secret && apdu.size() > 5 ? Hex(apdu.data(), 5) + " (data masked)"
                                                  : Hex(apdu.data(), apdu.size());
    std::printf("  > %s\n  < %s\n", shown.c_str(), Hex(buf, len).c_str());
    return true;
  }

 private:
  SCARDHANDLE h_;
  DWORD protocol_;
};

bool Sw9000(const Bytes& r) { return r.size() >= 2 && r[r.size() - 2] == 0x90; }

// SELECT has to precede READ BINARY, which reads from the file selected. A failure of either one
// also skips the PIN part.
void SicryptDetails(Session& s, const std::string& pin) {
  Bytes r;
  std::printf("SICRYPT card identifier:\n");
  if (!s.Send({0x00, 0xA4, 0x08, 0x04, 0x02, 0x00, 0x03, 0x00}, r) || !Sw9000(r)) return;
  // Asks for 8 bytes from offset 2. With the status word a full answer has 10, and in a shorter
  // one Hex would take status bytes for part of the identifier.
  if (!s.Send({0x00, 0xB0, 0x00, 0x02, 0x08}, r) || !Sw9000(r) || r.size() < 10) return;
  std::printf("  CID %s\n", Hex(r.data(), 8).c_str());
  std::printf("PIN state:\n");
  // VERIFY without data presents no PIN and asks for the state alone. The answer is a status word:
  // 63 C3, for example, masks to 3 tries left.
  if (!s.Send({0x00, 0x20, 0x00, 0x01}, r) || r.size() < 2) return;
  if (r[0] == 0x90)
    std::printf("  PIN already verified on this connection\n");
  else
    std::printf("  tries left: %d\n", r[1] & 0x0F);
  if (pin.empty()) return;
  Bytes verify = {0x00, 0x20, 0x00, 0x01, 0x08};
  // The command carries a fixed block of 8 bytes, filled up with FF: 1234 goes out as 31 32 33 34
  // FF FF FF FF.
  for (size_t i = 0; i < 8; ++i) verify.push_back(i < pin.size() ? uint8_t(pin[i]) : 0xFF);
  bool sent = s.Send(verify, r, true);
  std::fill(verify.begin(), verify.end(), 0);
  if (!sent) return;
  if (Sw9000(r))
    std::printf("  PIN verified\n");
  else if (r.size() >= 2 && r[0] == 0x63)
    std::printf("  wrong PIN, tries left: %d\n", r[1] & 0x0F);
  else
    std::printf("  verification refused\n");
}

}  // namespace

int main(int argc, char** argv) {
  int timeoutSeconds = 30;
  std::string pin;
  CLI::App app("Finds a card in any PC/SC reader, detects its family from the smart-card "
               "database and, for a SICRYPT card, reads its identifier and PIN state.",
               "vornik-carddemo");
  app.set_version_flag("--version", std::string(VORNIK_VERSION));
  app.add_option("--timeout", timeoutSeconds, "seconds to wait for a card")
      ->check(CLI::Range(0, 3600));
  app.add_option("--pin", pin, "verify this PIN (at most 8 characters; never printed)")
      ->check([](const std::string& v) {
        return v.size() > 8 ? std::string("a PIN has at most 8 characters") : std::string();
      });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as exceptions too, with exit code 0. Other parse errors end
    // with 2, which keeps them apart from the 1 of a PC/SC failure or a missing card.
    return app.exit(e) == 0 ? 0 : 2;
  }

  os::ScopedContext ctx;
  if (const os::PcscResult r = ctx.Establish(SCARD_SCOPE_USER); !r) {
    std::printf("no PC/SC service: 0x%08X\n", static_cast<unsigned>(r.status));
    return 1;
  }
  wchar_t* list = nullptr;
  // With SCARD_AUTOALLOCATE the call allocates the buffer and stores its address in list, hence
  // the cast of &list. The buffer goes back through SCardFreeMemory, once SplitMulti has copied
  // the names.
  DWORD len = SCARD_AUTOALLOCATE;
  if (const os::PcscResult r = PCSC_CALL(SCardListReadersW, ctx.get(), nullptr,
                                         reinterpret_cast<LPWSTR>(&list), &len);
      !r) {
    std::printf("no readers: 0x%08X\n", static_cast<unsigned>(r.status));
    return 1;
  }
  std::vector<std::wstring> readers = SplitMulti(list);
  PCSC_CALL(SCardFreeMemory, ctx.get(), list);
  std::printf("Readers:\n");
  for (const auto& r : readers) std::printf("  %s\n", Narrow(r).c_str());

  // Wait for a card in any reader, as the reader watch thread does.
  std::vector<SCARD_READERSTATEW> states(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    // A zero dwCurrentState is SCARD_STATE_UNAWARE, which makes the first call return at once, so
    // a card already inserted is found without waiting. szReader points into readers, which must
    // stay unchanged while states is in use.
    states[i] = {};
    states[i].szReader = readers[i].c_str();
  }
  int found = -1;
  // A round lasts about a second at most, and a status change ends it sooner. The test is <=, so a
  // timeout of 0 still gets one round.
  for (int waited = 0; found < 0 && waited <= timeoutSeconds; ++waited) {
    const os::PcscResult r = PCSC_CALL(SCardGetStatusChangeW, ctx.get(), 1000, states.data(),
                                       static_cast<DWORD>(states.size()));
    if (!r && r.status != SCARD_E_TIMEOUT) break;
    for (size_t i = 0; i < states.size(); ++i) {
      // Handing the reported state back makes the next call wait for a change from it; otherwise
      // it would return at once again.
      states[i].dwCurrentState = states[i].dwEventState;
      if ((states[i].dwEventState & SCARD_STATE_PRESENT) &&
          !(states[i].dwEventState & SCARD_STATE_MUTE) && found < 0)
        found = static_cast<int>(i);
    }
  }
  if (found < 0) {
    std::printf("no card presented\n");
    return 1;
  }
  std::printf("Card in \"%s\"\n", Narrow(readers[size_t(found)]).c_str());

  // Declared after ctx, so it is destroyed first, while the context still exists.
  os::ScopedCard card(SCARD_LEAVE_CARD);
  if (const os::PcscResult r = card.Connect(ctx.get(), readers[size_t(found)].c_str(),
                                            SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
      !r) {
    std::printf("connect failed: 0x%08X\n", static_cast<unsigned>(r.status));
    return 1;
  }
  uint8_t atr[36];
  DWORD atrLen = sizeof atr;
  if (const os::PcscResult r = PCSC_CALL(SCardGetAttrib, card.get(), SCARD_ATTR_ATR_STRING, atr,
                                         &atrLen);
      !r) {
    std::printf("ATR attribute failed: 0x%08X\n", static_cast<unsigned>(r.status));
    return 1;
  }
  std::printf("ATR %s (T=%d)\n", Hex(atr, atrLen).c_str(), card.protocol() == SCARD_PROTOCOL_T1);
  wchar_t names[512];
  DWORD namesLen = 512;
  // Looks the card up by its ATR alone, with no interface filter. names receives a multi-string,
  // of which the wstring takes the first name. A failed lookup leaves name empty, which ends as
  // "unknown card", type 255.
  const os::PcscResult listed =
      PCSC_CALL(SCardListCardsW, ctx.get(), atr, nullptr, 0, names, &namesLen);
  const std::wstring name = listed ? std::wstring(names) : std::wstring();
  const Family* family = nullptr;
  for (const auto& f : kFamilies) {
    if (!name.empty() && name.find(f.key) != std::wstring::npos) {
      family = &f;
      break;
    }
  }
  std::printf("Card name \"%s\": %s (card type %d)\n", Narrow(name).c_str(),
              family ? family->label : "unknown card", family ? family->type : 255);
  if (family != nullptr && family->type == 1) {
    Session s(card.get(), card.protocol());
    SicryptDetails(s, pin);
  }
  std::fill(pin.begin(), pin.end(), '\0');
  return 0;
}
