// Reading and writing .reg files, and the type and data forms of reg.exe.
#include "apps/reg/reg_file.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string_view>

#include "base/hex.h"
#include "os/codepage.h"
#include "os/registry.h"
#include "os/text_escape.h"

namespace reg {

namespace {

constexpr const wchar_t* kHeader = L"Windows Registry Editor Version 5.00";
// The older format (regedit of Windows 9x and NT 4, and tools still writing it): text in
// the ANSI code page, and the bytes of hex(2) and hex(7) data ANSI strings too.
constexpr const wchar_t* kHeaderRegedit4 = L"REGEDIT4";

// Folds one character at a time with towupper, so equal length is a precondition for the loop and
// is checked first. It serves the fixed ASCII words here: the root names in SplitRootedKey and the
// type names in TypeFromName.
bool SameText(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

std::string Narrow(const std::wstring& s) { return os::WideToMultiByte(CP_UTF8, s); }

std::string AtLine(int line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// "bb,bb,..." with optional spaces; an empty list is no bytes.
constexpr HexForm kHexList{.separators = " \t", .delimiter = ','};

// A quoted string starting at text[*pos] == '"'; *pos moves past the closing quote.
bool ParseQuoted(std::wstring_view text, size_t* pos, std::wstring* out) {
  // On failure *pos keeps its old value while *out may hold the part read so far, so a caller must
  // drop *out when this returns false.
  out->clear();
  size_t i = *pos + 1;
  while (i < text.size()) {
    const wchar_t c = text[i];
    if (c == L'\\') {
      // A backslash as the last character has nothing to escape. Checking here keeps text[i + 1]
      // inside the view.
      if (i + 1 >= text.size()) return false;
      const wchar_t n = text[i + 1];
      if (n != L'\\' && n != L'"') return false;
      out->push_back(n);
      i += 2;
      continue;
    }
    if (c == L'"') {
      *pos = i + 1;
      return true;
    }
    out->push_back(c);
    ++i;
  }
  // The text ran out before a closing quote was found.
  return false;
}

// The two zero bytes are the UTF-16 terminator that the registry keeps as part of string data.
// Empty text therefore gives two bytes, not none.
std::vector<BYTE> StringData(const std::wstring& text) {
  std::vector<BYTE> data = os::EncodeUtf16Le(text);
  data.push_back(0);
  data.push_back(0);
  return data;
}

// The inverse of ParseQuoted: a\b becomes a\\b and a quote becomes \". It leaves CR, LF and NUL
// alone, so string data has to pass CleanString before it goes into a quoted line.
std::wstring Escape(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) {
    if (c == L'\\' || c == L'"') out.push_back(L'\\');
    out.push_back(c);
  }
  return out;
}

// The text of REG_SZ data when it is a clean terminated string that a .reg line can hold.
bool CleanString(const std::vector<BYTE>& data, std::wstring* text) {
  // The last UTF-16 unit must be zero and the length even. Two zero bytes pass as the empty
  // string; no bytes at all, or a string stored without its terminator, fail, and ExportKey then
  // writes them as hex(1) so that the exact bytes come back.
  if (data.size() < 2 || data.size() % 2 != 0 || data[data.size() - 1] != 0 ||
      data[data.size() - 2] != 0) {
    return false;
  }
  *text = os::DecodeUtf16Le(data.data(), data.size() - 2);
  // The terminator is already cut off, so a NUL found here lies inside the data. Writing such text
  // in quotes would lose bytes or split the line on import.
  for (wchar_t c : *text) {
    if (c == L'\0' || c == L'\r' || c == L'\n') return false;
  }
  return true;
}

}  // namespace

// An empty name passes, since that is how the default value is named. SplitRootedKey refuses empty
// key components by itself.
bool CheckName(const std::wstring& name, std::string* why) {
  for (wchar_t c : name) {
    if (c == L'\0' || c == L'\r' || c == L'\n') {
      *why = Printable(name) + ": a key or value name cannot hold U+0000, CR or LF";
      return false;
    }
  }
  return true;
}

std::string Printable(const std::wstring& name) { return os::EscapeText(Narrow(name)); }

// Components are appended as they are checked, so after a failure *parts can hold those before the
// bad one. Use it only when this returns true.
bool SplitRootedKey(const std::wstring& key, std::vector<std::wstring>* parts, std::string* error) {
  parts->clear();
  const size_t slash = key.find(L'\\');
  // Without a backslash slash is npos, and substr then takes the whole key as the root.
  const std::wstring root = key.substr(0, slash);
  if (!SameText(root, L"HKEY_LOCAL_MACHINE") && !SameText(root, L"HKLM")) {
    *error = "the key " + Printable(key) + " is not under HKEY_LOCAL_MACHINE";
    return false;
  }
  // The bare root is valid and gives no components. Callers that cannot work on the root have to
  // test for an empty list, as ParseRegFile does for deletions.
  if (slash == std::wstring::npos) return true;
  std::wstring rest = key.substr(slash + 1);
  if (!rest.empty() && rest.back() == L'\\') rest.pop_back();
  size_t start = 0;
  // The emptiness test lets "HKLM\" through as the root; without it the first pass would find an
  // empty component and refuse the key.
  while (start <= rest.size() && !rest.empty()) {
    const size_t end = rest.find(L'\\', start);
    const std::wstring part = rest.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // An empty part comes from two backslashes in a row, as in HKLM\a\\b. 255 characters is the
    // registry's own limit for one key name.
    if (part.empty() || part.size() > 255) {
      *error = "bad key name " + Printable(key);
      return false;
    }
    std::string why;
    if (!CheckName(part, &why)) {
      *error = "bad key name " + why;
      return false;
    }
    parts->push_back(part);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return true;
}

// The reverse of SplitRootedKey, with the root spelled out in full even if it came in as HKLM. No
// components give the bare root.
std::wstring RootedKeyName(const std::vector<std::wstring>& parts) {
  std::wstring name = L"HKEY_LOCAL_MACHINE";
  for (const std::wstring& p : parts) name += L"\\" + p;
  return name;
}

// Decodes the bytes, splits them into physical lines, then turns each logical line into at most
// one RegOp. The operations keep the order of the file, which matters when a key is created,
// deleted and created again. Nothing is applied here, so a caller that waits for true before
// acting changes nothing for a bad file; on false *ops may hold the operations before the bad
// line.
bool ParseRegFile(const std::vector<BYTE>& bytes, std::vector<RegOp>* ops, std::string* error) {
  ops->clear();
  std::wstring text;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    text = os::DecodeUtf16Le(bytes.data() + 2, bytes.size() - 2);
  } else {
    // A UTF-8 mark is skipped so that it does not become the first character of the header line,
    // which would then fail the comparison below.
    size_t skip = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip);
    // REGEDIT4 without a byte-order mark: ANSI text.
    const std::string_view lead = raw.substr(0, raw.find_first_of("\r\n"));
    // The encoding must be known before the text can be split, so this peeks at the raw first
    // line. The exact comparison with the header comes later, on the decoded text.
    const bool ansi = skip == 0 && lead.find_first_not_of(" \t") != std::string_view::npos &&
                      lead.substr(lead.find_first_not_of(" \t")).starts_with("REGEDIT4");
    text = os::MultiByteToWide(ansi ? CP_ACP : CP_UTF8, raw);
  }

  // Physical lines (CR LF or LF).
  std::vector<std::wstring> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(L'\n', start);
    std::wstring line = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Only one CR directly before the LF belongs to the line end.
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(line);
    // Text that ends in LF leaves one empty last line, and an empty file gives a single empty
    // line. Both are skipped below as blank.
    if (end == std::wstring::npos) break;
    start = end + 1;
  }

  bool sawHeader = false;
  bool regedit4 = false;
  bool haveKey = false;
  bool keyDeleted = false;
  std::vector<std::wstring> key;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Taken before continuation lines are joined, so an error in a long hex list names the line
    // where the value starts, while i moves on and later lines keep their true numbers.
    const int number = static_cast<int>(i + 1);
    std::wstring line = lines[i];
    // A trailing backslash continues a hex list on the next line.
    while (!line.empty() && line.back() == L'\\' && i + 1 < lines.size() &&
           line.find(L"=hex") != std::wstring::npos) {
      // The backslash goes and the next line's indent is dropped, so "01,\" followed by "  02"
      // becomes "01,02". The joined line is tested again, so a list can run over many lines.
      line.pop_back();
      std::wstring next = lines[++i];
      size_t lead = 0;
      while (lead < next.size() && (next[lead] == L' ' || next[lead] == L'\t')) ++lead;
      line += next.substr(lead);
    }
    size_t first = 0;
    while (first < line.size() && (line[first] == L' ' || line[first] == L'\t')) ++first;
    size_t last = line.size();
    while (last > first && (line[last - 1] == L' ' || line[last - 1] == L'\t')) --last;
    const std::wstring_view t(line.data() + first, last - first);
    // This comes before the header test, so blank lines and comments may stand above the header.
    if (t.empty() || t[0] == L';') continue;
    if (!sawHeader) {
      // Separate from the choice of code page above: a REGEDIT4 file that carries a byte-order
      // mark is decoded as Unicode, yet its hex(2) and hex(7) bytes are still taken as ANSI.
      regedit4 = t == kHeaderRegedit4;
      if (t != kHeader && !regedit4) {
        *error = AtLine(number, "not a \"Windows Registry Editor Version 5.00\" file");
        return false;
      }
      sawHeader = true;
      continue;
    }
    if (t[0] == L'[') {
      // A lone "[" ends in "[" and is refused here, so the line has at least two characters and
      // size() - 2 below cannot wrap.
      if (t.back() != L']') {
        *error = AtLine(number, "a key line must end in ]");
        return false;
      }
      std::wstring name(t.substr(1, t.size() - 2));
      // keyDeleted stays set until the next key line, which is how value lines under a deleted key
      // are caught further down.
      keyDeleted = !name.empty() && name[0] == L'-';
      if (keyDeleted) name.erase(0, 1);
      std::string why;
      if (!SplitRootedKey(name, &key, &why)) {
        *error = AtLine(number, why);
        return false;
      }
      // An empty list is the root itself, which may be named to set values in it but not to be
      // removed.
      if (keyDeleted && key.empty()) {
        *error = AtLine(number, "HKEY_LOCAL_MACHINE itself cannot be deleted");
        return false;
      }
      RegOp op;
      op.kind = keyDeleted ? RegOp::kDeleteKey : RegOp::kCreateKey;
      op.key = key;
      op.line = number;
      ops->push_back(op);
      haveKey = true;
      continue;
    }
    if (!haveKey) {
      *error = AtLine(number, "a value before any key");
      return false;
    }
    if (keyDeleted) {
      *error = AtLine(number, "a value under a key being deleted");
      return false;
    }
    RegOp op;
    op.key = key;
    op.line = number;
    size_t pos = 0;
    if (t[0] == L'@') {
      // The name stays empty for @, which is the default value; a line starting with "" gives the
      // same name.
      pos = 1;
    } else if (t[0] == L'"') {
      if (!ParseQuoted(t, &pos, &op.value.name)) {
        *error = AtLine(number, "bad value name");
        return false;
      }
      std::string why;
      // A quoted name can still carry a NUL or a CR from the middle of a line, because lines are
      // split at LF and lose just one CR at the end.
      if (!CheckName(op.value.name, &why)) {
        *error = AtLine(number, "bad value name " + why);
        return false;
      }
    } else {
      *error = AtLine(number, "expected \"name\"= or @=");
      return false;
    }
    while (pos < t.size() && t[pos] == L' ') ++pos;
    if (pos >= t.size() || t[pos] != L'=') {
      *error = AtLine(number, "expected = after the value name");
      return false;
    }
    ++pos;
    while (pos < t.size() && t[pos] == L' ') ++pos;
    const std::wstring_view data = t.substr(pos);
    // An unquoted minus sign deletes the value. A string holding a minus sign is written "-" in
    // quotes and takes the next branch.
    if (data == L"-") {
      op.kind = RegOp::kDeleteValue;
    } else if (!data.empty() && data[0] == L'"') {
      size_t end = 0;
      std::wstring s;
      // The closing quote must be the last character, so anything after the string, even a
      // comment, is an error.
      if (!ParseQuoted(data, &end, &s) || end != data.size()) {
        *error = AtLine(number, "bad string data");
        return false;
      }
      op.kind = RegOp::kSetValue;
      op.value.type = REG_SZ;
      op.value.data = StringData(s);
    } else if (data.substr(0, 6) == L"dword:") {
      uint32_t v = 0;
      if (!ParseHexNumber(data.substr(6), &v)) {
        *error = AtLine(number, "bad dword data");
        return false;
      }
      op.kind = RegOp::kSetValue;
      op.value.type = REG_DWORD;
      // Registry DWORD data is little-endian: dword:0000002a becomes the bytes 2a 00 00 00.
      op.value.data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                       static_cast<BYTE>(v >> 24)};
    } else if (data.substr(0, 3) == L"hex") {
      size_t colon = data.find(L':');
      DWORD type = REG_BINARY;
      if (colon == std::wstring::npos) {
        *error = AtLine(number, "bad hex data");
        return false;
      }
      // A colon at index 3 means plain "hex:", which stays REG_BINARY. Otherwise the text between
      // "hex" and the colon must be a type number in brackets.
      if (colon != 3) {
        // hex(N):
        const std::wstring_view n = data.substr(3, colon - 3);
        uint32_t code = 0;
        // Fewer than three characters cannot hold brackets and a digit. The number is hexadecimal,
        // so (b) is type 11, REG_QWORD. No check against kTypes is made, which lets types without
        // a name be imported.
        if (n.size() < 3 || n.front() != L'(' || n.back() != L')' || !ParseHexNumber(n.substr(1, n.size() - 2), &code)) {
          *error = AtLine(number, "bad hex(type)");
          return false;
        }
        type = code;
      }
      op.kind = RegOp::kSetValue;
      op.value.type = type;
      if (!ParseHexBytes(data.substr(colon + 1), kHexList, &op.value.data)) {
        *error = AtLine(number, "bad hex data");
        return false;
      }
      if (regedit4 && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        // ANSI bytes there: the registry holds the strings in UTF-16.
        const std::wstring wide = os::MultiByteToWide(
            CP_ACP, std::string_view(reinterpret_cast<const char*>(op.value.data.data()), op.value.data.size()));
        // The type is kept and the bytes are replaced, zero terminators included: the ANSI bytes
        // 61 00 become 61 00 00 00.
        op.value.data = os::EncodeUtf16Le(wide);
      }
    } else {
      *error = AtLine(number, "unknown data type");
      return false;
    }
    ops->push_back(op);
  }
  // Reached when the file is empty or holds nothing but blank lines and comments.
  if (!sawHeader) {
    *error = AtLine(1, "not a \"Windows Registry Editor Version 5.00\" file");
    return false;
  }
  return true;
}

namespace {

void Line(std::wstring* out, const std::wstring& line) {
  *out += line;
  *out += L"\r\n";
}

// Breaks the list after a comma once the line passes 76 columns. A prefix of 11 characters, as in
// "Long"=hex:, grows by 3 for each byte and reaches 77 after 22 bytes; a continuation line starts
// at column 2 and takes 25. The last byte has no comma after it, so a list does not end in a
// dangling backslash.
std::wstring HexList(const std::wstring& prefix, const std::vector<BYTE>& data) {
  std::wstring out = prefix;
  size_t column = prefix.size();
  for (size_t i = 0; i < data.size(); ++i) {
    wchar_t pair[2];
    WriteHexByte(pair, data[i], HexCase::kLower);
    out.append(pair, 2);
    column += 2;
    if (i + 1 < data.size()) {
      out.push_back(L',');
      ++column;
      if (column > 76) {
        out += L"\\\r\n  ";
        column = 2;
      }
    }
  }
  return out;
}

// Appends the key and then everything below it, depth first, so a parent's line comes before those
// of its subkeys. A failure anywhere stops the walk and leaves *out half written; ExportRegFile
// works on a local text for that reason.
LSTATUS ExportKey(HKEY key, const std::vector<std::wstring>& path, std::wstring* out) {
  std::vector<Value> values;
  std::vector<std::wstring> subKeys;
  LSTATUS rc = HiveEditor::Values(key, &values);
  if (rc == ERROR_SUCCESS) rc = HiveEditor::SubKeys(key, &subKeys);
  if (rc != ERROR_SUCCESS) return rc;
  Line(out, L"[" + RootedKeyName(path) + L"]");
  for (const Value& v : values) {
    const std::wstring name = v.name.empty() ? L"@" : L"\"" + Escape(v.name) + L"\"";
    std::wstring text;
    // Each short form is used only when it gives back the same bytes. Other data goes out as hex
    // with its type number, for example a REG_DWORD of three bytes as hex(4):.
    if (v.type == REG_SZ && CleanString(v.data, &text)) {
      Line(out, name + L"=\"" + Escape(text) + L"\"");
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      wchar_t digits[16];
      // Bytes are promoted to int before shifting, so the top byte is made unsigned first: 0x80
      // shifted left by 24 does not fit in a signed int.
      const uint32_t d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
      std::swprintf(digits, 16, L"%08x", static_cast<unsigned>(d));
      Line(out, name + L"=dword:" + digits);
    } else if (v.type == REG_BINARY) {
      Line(out, HexList(name + L"=hex:", v.data));
    } else {
      wchar_t type[24];
      // The type number is in hex, as ParseRegFile reads it: REG_MULTI_SZ gives hex(7): and
      // REG_QWORD gives hex(b):.
      std::swprintf(type, 24, L"=hex(%x):", static_cast<unsigned>(v.type));
      Line(out, HexList(name + type, v.data));
    }
  }
  Line(out, L"");
  for (const std::wstring& sub : subKeys) {
    std::vector<std::wstring> child = path;
    child.push_back(sub);
    os::ScopedKey k;
    rc = HiveEditor::OpenSubKey(key, sub, &k);
    if (rc == ERROR_SUCCESS) rc = ExportKey(k.get(), child, out);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS ExportRegFile(HKEY key, const std::vector<std::wstring>& path, std::vector<BYTE>* out) {
  std::wstring text;
  Line(&text, kHeader);
  Line(&text, L"");
  const LSTATUS rc = ExportKey(key, path, &text);
  // *out is assigned after this point, so a failed export leaves the caller's buffer as it was.
  if (rc != ERROR_SUCCESS) return rc;
  *out = {0xFF, 0xFE};
  const std::vector<BYTE> body = os::EncodeUtf16Le(text);
  out->insert(out->end(), body.begin(), body.end());
  return ERROR_SUCCESS;
}

namespace {
// One table for both directions. A type missing here is shown as a number by TypeName, and
// TypeFromName does not read that form back.
const struct {
  const wchar_t* name;
  DWORD type;
} kTypes[] = {{L"REG_NONE", REG_NONE},          {L"REG_SZ", REG_SZ},
              {L"REG_EXPAND_SZ", REG_EXPAND_SZ}, {L"REG_BINARY", REG_BINARY},
              {L"REG_DWORD", REG_DWORD},        {L"REG_DWORD_BIG_ENDIAN", 5},
              {L"REG_LINK", 6},                 {L"REG_MULTI_SZ", REG_MULTI_SZ},
              {L"REG_QWORD", REG_QWORD}};
}  // namespace

// The result is signed and wider in meaning than a type because REG_NONE is 0, so 0 cannot stand
// for an unknown name.
long TypeFromName(const std::wstring& name) {
  for (const auto& t : kTypes) {
    if (SameText(name, t.name)) return static_cast<long>(t.type);
  }
  return -1;
}

std::wstring TypeName(DWORD type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  wchar_t text[32];
  std::swprintf(text, 32, L"0x%x", static_cast<unsigned>(type));
  return text;
}

bool DataFromText(DWORD type, const std::wstring& text, std::vector<BYTE>* data, std::string* error) {
  data->clear();
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    *data = StringData(text);
    return true;
  }
  if (type == REG_MULTI_SZ) {
    size_t start = 0;
    // The separator is the two characters backslash and 0, not a NUL. For a\0b the passes append
    // "a" and "b", each with its own terminator, and the pair of zero bytes after the loop ends
    // the list. Empty text skips the loop and gives just that pair.
    while (start <= text.size() && !text.empty()) {
      const size_t end = text.find(L"\\0", start);
      const std::wstring item = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      const std::vector<BYTE> bytes = StringData(item);
      data->insert(data->end(), bytes.begin(), bytes.end());
      if (end == std::wstring::npos) break;
      start = end + 2;
    }
    data->push_back(0);
    data->push_back(0);
    return true;
  }
  if (type == REG_DWORD || type == REG_QWORD) {
    const std::string narrow = Narrow(text);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    // Base 0 takes the base from the prefix: 0x2a and 42 are the same number, and a leading 0
    // alone means octal, so 010 is 8.
    const unsigned long long v = std::strtoull(narrow.c_str(), &end, 0);
    // strtoull checks just the 64-bit range, so the DWORD limit is applied by hand: 4294967295
    // fits and 4294967296 is refused.
    const unsigned long long max = type == REG_DWORD ? 0xFFFFFFFFull : ~0ull;
    if (narrow.empty() || narrow[0] == '-' || end == nullptr || *end != '\0' || errno != 0 || v > max) {
      *error = "the data " + narrow + " is not a number for " + Narrow(TypeName(type));
      return false;
    }
    const int n = type == REG_DWORD ? 4 : 8;
    // Lowest byte first, the order in which DataToText and ExportKey put a DWORD together again.
    for (int i = 0; i < n; ++i) data->push_back(static_cast<BYTE>(v >> (8 * i)));
    return true;
  }
  if (text.size() % 2 != 0) {
    *error = "hex data needs an even number of digits";
    return false;
  }
  if (!ParseHexBytes(text, kHexDigitsOnly, data)) {
    *error = "bad hex data " + Narrow(text);
    return false;
  }
  return true;
}

std::wstring DataToText(const Value& v) {
  std::wstring text;
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && CleanString(v.data, &text)) return text;
  if (v.type == REG_DWORD && v.data.size() == 4) {
    wchar_t s[16];
    const uint32_t d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
    std::swprintf(s, 16, L"0x%x", static_cast<unsigned>(d));
    return s;
  }
  if (v.type == REG_MULTI_SZ && v.data.size() % 2 == 0) {
    // Dropping the NULs at the end removes both the last item's terminator and the one that closes
    // the list, so A NUL B NUL NUL is shown as A\0B, the form DataFromText accepts. The even size
    // was tested before because the decoder works on two-byte units.
    std::wstring all = os::DecodeUtf16Le(v.data.data(), v.data.size());
    while (!all.empty() && all.back() == L'\0') all.pop_back();
    std::wstring out;
    for (wchar_t c : all) {
      if (c == L'\0') {
        out += L"\\0";
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  text += WideHexText(v.data.data(), v.data.size());
  return text;
}

}  // namespace reg
