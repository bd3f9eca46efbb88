#include "apps/admin/gp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/admin/fail.h"
#include "apps/admin/reader_choice.h"
#include "os/codepage.h"

namespace admin {
namespace {

using brisco::CJCOP;
using namespace brisco::gp;

constexpr int kMaxStatusPages = 256;

// A key line: digit pairs, blanks anywhere between the digits.
constexpr HexForm kKeyLine{.separators = " \t\r", .splitPairs = true};

bool ParseKey(std::string_view line, os::SecretBytes* key) {
  os::SecretBytes out;
  if (!ParseHexBytes(line, kKeyLine, &out) || out.size() != 16) return false;
  *key = std::move(out);
  return true;
}

// A BER-TLV of the tagged GET STATUS answer (one- or two-byte tags, lengths to 82 xx xx).
bool NextTlv(const Bytes& d, size_t* at, unsigned* tag, Bytes* value) {
  if (*at >= d.size()) return false;
  *tag = d[(*at)++];
  if ((*tag & 0x1F) == 0x1F) {
    if (*at >= d.size()) return false;
    *tag = *tag << 8 | d[(*at)++];
  }
  if (*at >= d.size()) return false;
  size_t n = d[(*at)++];
  if (n == 0x81 || n == 0x82) {
    const size_t bytes = n - 0x80;
    if (d.size() - *at < bytes) return false;
    n = bytes == 1 ? d[*at] : static_cast<size_t>(d[*at]) << 8 | d[*at + 1];
    *at += bytes;
  } else if (n > 0x80) {
    return false;
  }
  if (n > d.size() - *at) return false;
  value->assign(d.begin() + static_cast<std::ptrdiff_t>(*at), d.begin() + static_cast<std::ptrdiff_t>(*at + n));
  *at += n;
  return true;
}

bool ParseTagged(const Bytes& d, RegistryEntry::Kind kind, std::vector<RegistryEntry>* out) {
  size_t at = 0;
  while (at < d.size()) {
    unsigned tag = 0;
    Bytes entry;
    if (!NextTlv(d, &at, &tag, &entry) || tag != kTagRegistryEntry) return false;
    RegistryEntry e;
    e.kind = kind;
    size_t p = 0;
    while (p < entry.size()) {
      Bytes v;
      if (!NextTlv(entry, &p, &tag, &v)) return false;
      switch (tag) {
        case kTagAid: e.aid = v; break;
        case kTagLifeCycleState: if (!v.empty()) e.lifeCycle = v[0]; break;
        case kTagPrivileges: e.privileges = v; break;
        case kTagLoadFileAid: e.loadFile = v; break;
        case kTagModuleAid: e.modules.push_back(v); break;
        case kTagLoadFileVersion: e.version = v; break;
        default: break;  // version, security domain, ...
      }
    }
    if (e.aid.empty()) return false;
    out->push_back(std::move(e));
  }
  return true;
}

bool ParseLegacy(const Bytes& d, RegistryEntry::Kind kind, bool modules, std::vector<RegistryEntry>* out) {
  size_t at = 0;
  auto take = [&d, &at](size_t n, Bytes* v) {
    if (n > d.size() - at) return false;
    v->assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  while (at < d.size()) {
    RegistryEntry e;
    e.kind = kind;
    Bytes state;
    if (!take(d[at++], &e.aid) || e.aid.empty() || !take(2, &state)) return false;
    e.lifeCycle = state[0];
    e.privileges = {state[1]};
    if (modules) {
      if (at >= d.size()) return false;
      const uint8_t count = d[at++];
      for (uint8_t i = 0; i < count; ++i) {
        Bytes m;
        if (at >= d.size() || !take(d[at++], &m)) return false;
        e.modules.push_back(std::move(m));
      }
    }
    out->push_back(std::move(e));
  }
  return true;
}

}  // namespace

bool ParseKeys(std::string_view text, StaticKeys* keys, std::string* error) {
  std::vector<os::SecretBytes> found;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    os::SecretBytes key;
    if (!ParseKey(line, &key)) {
      return Fail(error, "key line " + std::to_string(found.size() + 1) + " is not 32 hex digits");
    }
    found.push_back(std::move(key));
  }
  if (found.size() == 1) {
    keys->enc = keys->mac = keys->dek = found[0];
  } else if (found.size() == 3) {
    keys->enc = found[0];
    keys->mac = found[1];
    keys->dek = found[2];
  } else {
    return Fail(error, "the keys are one line (all three) or three lines (ENC, MAC, DEK)");
  }
  return true;
}

bool ReadKeys(const std::string& file, StaticKeys* keys, std::string* error) {
  os::SecretBytes text;
  if (file.empty()) {
    const char* value = std::getenv(kKeysVariable);
    if (value == nullptr || *value == '\0') {
      return Fail(error, std::string("no card-manager keys: give --keys FILE or set ") + kKeysVariable);
    }
    text.assign(value, value + std::strlen(value));
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return Fail(error, file + ": is a directory, not a key file");
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(error, file + ": cannot be read");
    char c;
    while (text.size() < 4096 && in.get(c)) text.push_back(static_cast<uint8_t>(c));
    if (in.bad()) return Fail(error, file + ": cannot be read");
    if (text.size() >= 4096) return Fail(error, file + ": too long for a key file");
  }
  std::string why;
  if (!ParseKeys(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), keys, &why)) {
    return Fail(error, (file.empty() ? std::string(kKeysVariable) : file) + ": " + why);
  }
  return true;
}

std::string StatusText(DWORD sw) {
  struct Known {
    DWORD sw;
    const char* text;
  } static const kKnown[] = {
      {0x6283, "selected file or application locked"},
      {0x6300, "authentication of the host cryptogram failed"},
      {0x6581, "memory failure"},
      {0x6700, "wrong length"},
      {0x6881, "logical channel not supported"},
      {0x6882, "secure messaging not supported"},
      {0x6982, "security status not satisfied"},
      {0x6983, "authentication method blocked"},
      {0x6985, "conditions of use not satisfied"},
      {0x6999, "applet selection failed"},
      {0x6A80, "incorrect values in the command data"},
      {0x6A81, "function not supported"},
      {0x6A82, "application not found"},
      {0x6A84, "not enough memory space"},
      {0x6A86, "incorrect parameters P1 P2"},
      {0x6A88, "referenced data not found"},
      {0x6D00, "instruction not supported"},
      {0x6E00, "class not supported"},
      {0x6F00, "no precise diagnosis"},
  };
  char hex[8];
  std::snprintf(hex, sizeof(hex), "%02X %02X", static_cast<unsigned>(sw >> 8 & 0xFF), static_cast<unsigned>(sw & 0xFF));
  for (const Known& k : kKnown) {
    if (k.sw == sw) return std::string(hex) + " (" + k.text + ")";
  }
  return std::string(hex);
}

std::string LifeCycleText(const RegistryEntry& e) {
  switch (e.kind) {
    case RegistryEntry::Kind::kCardManager:
      switch (e.lifeCycle) {
        case 0x01: return "OP_READY";
        case 0x07: return "INITIALIZED";
        case 0x0F: return "SECURED";
        case 0x7F: return "CARD_LOCKED";
        case 0xFF: return "TERMINATED";
        default: break;
      }
      break;
    case RegistryEntry::Kind::kLoadFile:
      if (e.lifeCycle == 0x01) return "LOADED";
      break;
    case RegistryEntry::Kind::kApplication:
      if ((e.lifeCycle & 0x80) != 0) return "LOCKED";
      if (e.lifeCycle == 0x03) return "INSTALLED";
      if (e.lifeCycle == 0x07) return "SELECTABLE";
      if ((e.lifeCycle & 0x07) == 0x07) return "SELECTABLE (application state " + HexText({e.lifeCycle}) + ")";
      break;
  }
  return "life cycle " + HexText({e.lifeCycle});
}

std::string VersionText(const Bytes& version) {
  if (version.size() != 2) return HexText(version);
  return std::to_string(version[0]) + "." + std::to_string(version[1]);
}

std::string Utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    const auto c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// --- the card ---------------------------------------------------------------------------

GpCard::~GpCard() {
  if (card_.m_hCard != 0) card_.DisConnectCard();
}

bool GpCard::Connect(const std::string& reader, std::string* error) {
  failure_ = kExitNoCard;
  std::string name;
  if (Outcome o = ChooseReader(reader, &name); !o.ok()) {
    failure_ = o.code;
    return Fail(error, o.message);
  }
  const std::wstring wide = os::MultiByteToWide(CP_UTF8, name);
  card_.m_dwLastError = 0;
  if (!card_.ConnectCard(wide, 0)) {
    const LONG rc = static_cast<LONG>(card_.m_dwLastError);
    const std::string lost = CardLostText(rc, wide, 0);
    if (!IsCardLoss(rc, wide, 0)) failure_ = kExitFailed;
    return Fail(error, "cannot connect to the card in " + name + (lost.empty() ? "" : ": " + lost));
  }
  reader_ = wide;
  failure_ = kExitFailed;
  return true;
}

bool GpCard::Authenticate(const StaticKeys& keys, std::string* error) {
  if (keys.enc.size() != 16 || keys.mac.size() != 16 || keys.dek.size() != 16) {
    return Fail(error, "the card-manager keys are 16 bytes each");
  }
  std::memcpy(card_.ucStaticENC, keys.enc.data(), 16);
  std::memcpy(card_.ucStaticMAC, keys.mac.data(), 16);
  std::memcpy(card_.ucStaticDEK, keys.dek.data(), 16);
  card_.m_dwLastError = 0;
  if (card_.Authenticate()) return true;
  const DWORD e = card_.m_dwLastError;
  if (e == CJCOP::kErrorCardCryptogram) {
    return Fail(error, "authentication failed: the card cryptogram does not match (wrong keys)");
  }
  if (e >= 0x6000 && e <= 0x6FFF) return Fail(error, "authentication refused: " + StatusText(e));
  // A failed step disconnects the card: only the reader can tell what became of it.
  if (const std::string lost = CardLostText(static_cast<LONG>(e), reader_, 0); !lost.empty()) {
    if (IsCardLoss(static_cast<LONG>(e), reader_, 0)) failure_ = kExitNoCard;
    return Fail(error, "authentication failed: " + lost);
  }
  return Fail(error, "authentication failed (no SCP02 answer from the card manager)");
}

bool GpCard::Info(std::vector<InfoField>* fields, std::string* serial, std::string* error) {
  BYTE cplc[CJCOP::kAnswerCapacity] = {};
  int length = 0;
  if (!card_.Select_CardManager()) return Refused("SELECT of the card manager", error);
  if (!card_.GetCPLCData(cplc, &length)) return Refused("GET DATA (CPLC)", error);
  if (length < 3 + 42 || cplc[0] != (kTagCplc >> 8) || cplc[1] != (kTagCplc & 0xFF) || cplc[2] < 42) {
    return Fail(error, "the card's CPLC data are malformed");
  }
  struct Field {
    const char* name;
    const char* key;
    int size;
  } static const kFields[] = {
      {"IC fabricator", "ic_fabricator", 2},
      {"IC type", "ic_type", 2},
      {"Operating system identifier", "os_identifier", 2},
      {"Operating system release date", "os_release_date", 2},
      {"Operating system release level", "os_release_level", 2},
      {"IC fabrication date", "ic_fabrication_date", 2},
      {"IC serial number", "ic_serial_number", 4},
      {"IC batch identifier", "ic_batch_identifier", 2},
      {"IC module fabricator", "ic_module_fabricator", 2},
      {"IC module packaging date", "ic_module_packaging_date", 2},
      {"ICC manufacturer", "icc_manufacturer", 2},
      {"IC embedding date", "ic_embedding_date", 2},
      {"IC pre-personaliser", "ic_prepersonaliser", 2},
      {"IC pre-personalisation equipment date", "ic_prepersonalisation_equipment_date", 2},
      {"IC pre-personalisation equipment", "ic_prepersonalisation_equipment", 4},
      {"IC personaliser", "ic_personaliser", 2},
      {"IC personalisation date", "ic_personalisation_date", 2},
      {"IC personalisation equipment", "ic_personalisation_equipment", 4},
  };
  fields->clear();
  int at = 3;
  for (const Field& f : kFields) {
    fields->push_back({f.name, f.key, HexText(Bytes(cplc + at, cplc + at + f.size))});
    at += f.size;
  }
  std::wstring text;
  if (!card_.GetSerialNumber(text)) return Refused("the serial number", error);
  *serial = Utf8(text);
  return true;
}

DWORD GpCard::Sw() const {
  const int n = card_.iResponseLen;
  if (n < 2 || n > brisco::kResponseBufferSize) return 0;
  return static_cast<DWORD>(card_.ucResponse[n - 2]) << 8 | card_.ucResponse[n - 1];
}

bool GpCard::Refused(const std::string& what, std::string* error) {
  const DWORD e = card_.m_dwLastError;
  if (e >= 0x6000 && e <= 0x9FFF) return Fail(error, what + " refused: " + StatusText(e));
  if (card_.m_hCard == 0) return Fail(error, what + ": the card is not connected");
  return Failure(what, error);
}

bool GpCard::Failure(const std::string& what, std::string* error) {
  const DWORD e = card_.m_dwLastError;
  if (const std::string lost = CardLostText(static_cast<LONG>(e), reader_, card_.m_hCard); !lost.empty()) {
    if (IsCardLoss(static_cast<LONG>(e), reader_, card_.m_hCard)) failure_ = kExitNoCard;
    return Fail(error, what + " failed: " + lost);
  }
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(e));
  return Fail(error, what + " failed (" + code + ")");
}

bool GpCard::Secured(const char* what, BYTE ins, BYTE p1, BYTE p2, const Bytes& data, bool le, std::string* error) {
  if (data.size() > static_cast<size_t>(CJCOP::kMaxCommandData - CJCOP::kMacSize)) {
    return Fail(error, "the command data are too long for one command");
  }
  BYTE command[5 + CJCOP::kMaxCommandData + 1] = {kClaSecured, ins, p1, p2, static_cast<BYTE>(data.size())};
  std::copy(data.begin(), data.end(), command + 5);
  int length = 5 + static_cast<int>(data.size());
  if (!card_.AddCMAC(command, length)) return Fail(error, "the command leaves no room for its C-MAC");
  if (le) command[length++] = 0x00;
  card_.iResponseLen = 0;
  if (card_.Transmit(command, length, card_.ucResponse, &card_.iResponseLen) == 0 || card_.iResponseLen < 2) {
    return Failure(what, error);
  }
  return true;
}

bool GpCard::GetStatus(uint8_t p1, std::vector<RegistryEntry>* entries, DWORD* refusal, std::string* error,
                       const Bytes& prefix) {
  const RegistryEntry::Kind kind = p1 == kGetStatusIssuerSecurityDomain ? RegistryEntry::Kind::kCardManager
                                   : p1 == kGetStatusApplications         ? RegistryEntry::Kind::kApplication
                                                                          : RegistryEntry::Kind::kLoadFile;
  *refusal = 0;
  for (const BYTE format : {kGetStatusTagged, kGetStatusLegacy}) {
    std::vector<RegistryEntry> found;
    BYTE p2 = format;
    DWORD sw = 0;
    for (int page = 0; page < kMaxStatusPages; ++page) {
      Bytes criterion = {kTagAid, static_cast<uint8_t>(prefix.size())};
      criterion.insert(criterion.end(), prefix.begin(), prefix.end());
      if (!Secured("GET STATUS", kInsGetStatus, p1, p2, criterion, true, error)) return false;
      sw = Sw();
      if (sw != kSwOk && sw != kSwMoreData) break;
      const Bytes data(card_.ucResponse, card_.ucResponse + card_.iResponseLen - 2);
      const bool ok = format == kGetStatusTagged ? ParseTagged(data, kind, &found)
                                        : ParseLegacy(data, kind, p1 == kGetStatusLoadFilesAndModules, &found);
      if (!ok) return Fail(error, "the card's GET STATUS answer is malformed");
      if (sw == kSwOk) break;
      p2 = static_cast<BYTE>(format | kGetStatusNext);
    }
    if (sw == kSwMoreData) return Fail(error, "the card's GET STATUS answer does not end");
    if (sw == kSwOk || sw == kSwNotFound) {  // 6A 88: nothing of that kind
      entries->insert(entries->end(), found.begin(), found.end());
      return true;
    }
    if (sw == kSwSecurityNotSatisfied) {  // the channel is gone: the legacy format would fare no better
      *refusal = sw;
      return Fail(error, "GET STATUS refused: " + StatusText(sw));
    }
    *refusal = sw;  // try the legacy format, then give up
  }
  return Fail(error, "GET STATUS refused: " + StatusText(*refusal));
}

bool GpCard::List(std::vector<RegistryEntry>* entries, std::string* error) {
  DWORD refusal = 0;
  if (!GetStatus(kGetStatusIssuerSecurityDomain, entries, &refusal, error)) return false;
  if (!GetStatus(kGetStatusApplications, entries, &refusal, error)) return false;
  if (GetStatus(kGetStatusLoadFilesAndModules, entries, &refusal, error)) return true;
  if (refusal == 0 || refusal == kSwSecurityNotSatisfied) return false;
  // A card without the modules' listing: the load files alone.
  return GetStatus(kGetStatusLoadFiles, entries, &refusal, error);
}

bool GpCard::FindLoadFile(const Bytes& aid, RegistryEntry* entry, bool* found, bool* modulesListed,
                          std::string* error) {
  *found = false;
  *modulesListed = true;
  std::vector<RegistryEntry> files;
  DWORD refusal = 0;
  if (!GetStatus(kGetStatusLoadFilesAndModules, &files, &refusal, error, aid)) {
    if (refusal == 0 || refusal == kSwSecurityNotSatisfied) return false;
    files.clear();  // a card without the modules' listing: the load files alone
    *modulesListed = false;
    if (!GetStatus(kGetStatusLoadFiles, &files, &refusal, error, aid)) return false;
  }
  for (RegistryEntry& e : files) {
    if (e.aid != aid) continue;  // the criterion is a prefix
    *entry = std::move(e);
    *found = true;
    break;
  }
  return true;
}

bool GpCard::Install(const InstallPlan& plan, const LoadProgress& progress, std::string* error) {
  loadFileWasThere_ = false;
  const CapFile& cap = plan.cap;
  Bytes module = plan.module;
  if (module.empty() && !cap.appletAids.empty()) module = cap.appletAids.front();
  if (!module.empty() && std::find(cap.appletAids.begin(), cap.appletAids.end(), module) == cap.appletAids.end()) {
    return Fail(error, "the CAP file has no applet " + HexText(module));
  }
  const Bytes instance = plan.instance.empty() ? module : plan.instance;
  brisco::InstallParam param{};
  if (!module.empty()) {
    // The exported record holds AIDs of up to 12 bytes.
    if (cap.packageAid.size() > brisco::InstallParam::kAidSize || module.size() > brisco::InstallParam::kAidSize ||
        instance.size() > brisco::InstallParam::kAidSize) {
      return Fail(error, "AIDs of more than 12 bytes cannot be installed through brisco");
    }
    if (instance.size() < 5 || instance.size() > 16) return Fail(error, "an instance AID is 5 to 16 bytes");
    if (plan.privileges.size() != 1 && plan.privileges.size() != 3) {
      return Fail(error, "privileges are 1 or 3 bytes");
    }
    if (plan.parameters.size() > 0x7F) return Fail(error, "the install parameters are too long");
    Bytes params = {kTagInstallParameters, static_cast<uint8_t>(plan.parameters.size())};
    params.insert(params.end(), plan.parameters.begin(), plan.parameters.end());
    auto put = [](uint32_t* len, BYTE* field, const Bytes& v) {
      *len = static_cast<uint32_t>(v.size());
      std::copy(v.begin(), v.end(), field);
    };
    put(&param.dwLoadFileAIDLen, param.ucLoadFileAID, cap.packageAid);
    put(&param.dwModuleAIDLen, param.ucModuleAID, module);
    put(&param.dwApplicationAIDLen, param.ucApplicationAID, instance);
    put(&param.dwPrivilegesLen, param.ucPrivileges, plan.privileges);
    put(&param.dwInstallParamsLen, param.ucInstallParams, params);
  }

  // The package on the card already: the same one is installed from, another refused.
  RegistryEntry present;
  bool there = false, modulesListed = false;
  if (!FindLoadFile(cap.packageAid, &present, &there, &modulesListed, error)) return false;
  if (there) {
    const std::vector<Bytes>& wanted = cap.appletAids;
    const std::vector<Bytes>& held = present.modules;
    // The legacy format tells no version, a card without P1 10 no modules.
    const bool sameVersion = present.version.empty() || present.version == cap.packageVersion;
    const bool sameModules = !modulesListed || (held.size() == wanted.size() &&
                                                std::is_permutation(held.begin(), held.end(), wanted.begin()));
    if (!sameVersion || !sameModules) {
      return Fail(error, "the card holds load file " + HexText(cap.packageAid) + " already, " +
                             (sameVersion ? std::string("with other modules than the CAP file's")
                                          : "of version " + VersionText(present.version) + " (the CAP file's is " +
                                                VersionText(cap.packageVersion) + ")") +
                             ": delete it first (gp delete " + HexText(cap.packageAid) + " --related)");
    }
    loadFileWasThere_ = true;
    if (module.empty()) return true;  // a library package: loaded already
    if (!card_.InstallSelectable(kInstallForInstallAndMakeSelectable, 0x00, param)) {
      return Refused("INSTALL [for install and make selectable]", error);
    }
    return true;
  }

  // INSTALL [for load]: load file AID, the card manager as security domain, no hash, no
  // load parameters, no token.
  Bytes forLoad = {static_cast<uint8_t>(cap.packageAid.size())};
  forLoad.insert(forLoad.end(), cap.packageAid.begin(), cap.packageAid.end());
  forLoad.push_back(static_cast<uint8_t>(sizeof(kCardManagerAid)));
  forLoad.insert(forLoad.end(), std::begin(kCardManagerAid), std::end(kCardManagerAid));
  forLoad.insert(forLoad.end(), {0x00, 0x00, 0x00});
  if (!card_.Install(kInstallForLoad, 0x00, forLoad.data(), static_cast<int>(forLoad.size()))) {
    return Refused("INSTALL [for load]", error);
  }
  const Bytes& file = cap.loadFile;
  const size_t blocks = (file.size() + kLoadBlock - 1) / kLoadBlock;
  if (blocks > 256) return Fail(error, "the load file needs more than 256 LOAD blocks");
  for (size_t n = 0; n < blocks; ++n) {
    const size_t at = n * kLoadBlock;
    const size_t len = std::min<size_t>(kLoadBlock, file.size() - at);
    Bytes block(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + len));
    const BYTE p1 = n + 1 == blocks ? kLoadLastBlock : kLoadMoreBlocks;
    if (!card_.Load(p1, static_cast<BYTE>(n), block.data(), static_cast<int>(block.size()))) {
      return Refused("LOAD block " + std::to_string(n + 1) + " of " + std::to_string(blocks), error);
    }
    if (progress) progress(n + 1, blocks);
  }
  if (module.empty()) return true;  // a library package: loaded, nothing to install
  if (card_.InstallSelectable(kInstallForInstallAndMakeSelectable, 0x00, param)) return true;
  std::string why;
  Refused("INSTALL [for install and make selectable]", &why);
  const DWORD sw = card_.m_dwLastError;
  if (sw < 0x6000 || sw > 0x9FFF) return Fail(error, why);  // no answer: the card may hold the load file
  // The card refused: the load file this run loaded goes again (no application of it
  // exists, so the DELETE without related objects removes it alone).
  std::string deleteError;
  if (Delete(cap.packageAid, false, &deleteError)) {
    return Fail(error, why + "; the load file " + HexText(cap.packageAid) + " loaded by this run was deleted again");
  }
  return Fail(error, why + "; the load file " + HexText(cap.packageAid) + " stays on the card (" + deleteError + ")");
}

bool GpCard::Delete(const Bytes& aid, bool related, std::string* error) {
  if (aid.size() < 5 || aid.size() > 16) return Fail(error, "an AID is 5 to 16 bytes");
  if (related) {
    Bytes copy = aid;
    if (card_.DeleteApplet(copy.data(), static_cast<int>(copy.size()))) return true;
    if (card_.m_dwLastError == CJCOP::kErrorNotFound) return Fail(error, "DELETE refused: " + StatusText(kSwNotFound));
    return Refused("DELETE", error);
  }
  Bytes data;  // reserved first: GCC 12 at -O3 warns (-Warray-bounds) on growing 2 bytes
  data.reserve(2 + aid.size());
  data.push_back(kTagAid);
  data.push_back(static_cast<uint8_t>(aid.size()));
  data.insert(data.end(), aid.begin(), aid.end());
  if (!Secured("DELETE", kInsDelete, 0x00, kDeleteObject, data, false, error)) return false;
  if (Sw() != kSwOk) return Fail(error, "DELETE refused: " + StatusText(Sw()));
  return true;
}

bool GpCard::Personalise(const StaticKeys& keys, const InstallPlan& plan, PinChange* pins,
                         const LoadProgress& progress, std::string* error) {
  if (!Authenticate(keys, error) || !Install(plan, progress, error)) return false;
  if (pins == nullptr) return true;
  if (!card_.SelectQVBA()) return Refused("SELECT of the QVBA applet", error);
  std::wstring pin = pins->pin;
  const bool verified = card_.VerifyPIN(pin, kQvbaPin);
  std::fill(pin.begin(), pin.end(), L'\0');
  if (!verified) return Refused("VERIFY of the initial PIN", error);
  if (!card_.ChangePIN(pins->pin, kQvbaPin, pins->newPin)) return Refused("CHANGE REFERENCE DATA", error);
  return true;
}

}  // namespace admin
