#include "apps/admin/cap_file.h"

#include <array>
#include <memory>
#include <optional>

#include "apps/admin/fail.h"

#ifdef VORNIK_ADMIN_OWN_ZIP
#include <fstream>
#include <iterator>

#include "apps/admin/zip_reader.h"
#else
#include <zip.h>
#endif

namespace admin {
namespace {

struct ComponentKind {
  const char* name;
  uint8_t tag;
  bool required;
};

// The load file's components in their order, with their tags (Java Card virtual
// machine, JCVM 6.1).
constexpr std::array<ComponentKind, 10> kLoadOrder = {{
    {"Header", 1, true},
    {"Directory", 2, true},
    {"Import", 4, true},
    {"Applet", 3, false},
    {"Class", 6, true},
    {"Method", 7, true},
    {"StaticField", 8, true},
    {"Export", 10, false},
    {"ConstantPool", 5, true},
    {"RefLocation", 9, true},
}};

// "pkg/path/javacard/Header.cap" -> the directory "pkg/path/javacard/" and "Header".
bool SplitName(const std::string& name, std::string* dir, std::string* component) {
  constexpr std::string_view kDir = "javacard/";
  constexpr std::string_view kExt = ".cap";
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string base = name.substr(slash + 1);
  *dir = name.substr(0, slash + 1);
  if (dir->size() < kDir.size() || dir->compare(dir->size() - kDir.size(), kDir.size(), kDir) != 0) return false;
  if (base.size() <= kExt.size() || base.compare(base.size() - kExt.size(), kExt.size(), kExt) != 0) return false;
  *component = base.substr(0, base.size() - kExt.size());
  return true;
}

void AppendBerLength(Bytes* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<uint8_t>(n));
  } else if (n < 0x10000) {
    out->push_back(0x82);
    out->push_back(static_cast<uint8_t>(n >> 8));
    out->push_back(static_cast<uint8_t>(n));
  } else {
    out->push_back(0x83);
    out->push_back(static_cast<uint8_t>(n >> 16));
    out->push_back(static_cast<uint8_t>(n >> 8));
    out->push_back(static_cast<uint8_t>(n));
  }
}

#ifndef VORNIK_ADMIN_OWN_ZIP
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
#endif

}  // namespace

bool BuildCapFile(const std::vector<CapEntry>& entries, CapFile* cap, std::string* error) {
  std::string package;  // the javacard/ directory of the package
  std::array<const Bytes*, kLoadOrder.size()> found{};
  for (const CapEntry& e : entries) {
    std::string dir, component;
    if (!SplitName(e.name, &dir, &component)) continue;  // the manifest, other files
    for (size_t k = 0; k < kLoadOrder.size(); ++k) {
      if (component != kLoadOrder[k].name) continue;
      if (!package.empty() && dir != package) return Fail(error, "the CAP file holds more than one package");
      package = dir;
      if (found[k] != nullptr) return Fail(error, "the CAP file repeats the " + component + " component");
      found[k] = &e.bytes;
    }
  }
  Bytes body;
  CapFile out;
  for (size_t k = 0; k < kLoadOrder.size(); ++k) {
    const ComponentKind& kind = kLoadOrder[k];
    if (found[k] == nullptr) {
      if (kind.required) return Fail(error, std::string("the CAP file has no ") + kind.name + " component");
      continue;
    }
    const Bytes& c = *found[k];
    if (c.size() < 3 || c[0] != kind.tag || (static_cast<size_t>(c[1]) << 8 | c[2]) != c.size() - 3) {
      return Fail(error, std::string("the CAP file's ") + kind.name + " component is malformed");
    }
    const uint8_t* p = c.data() + 3;
    const size_t size = c.size() - 3;
    if (kind.tag == 1) {
      // magic DECAFFED, CAP minor and major version, flags, package minor, major, AID.
      if (size < 10 || p[0] != 0xDE || p[1] != 0xCA || p[2] != 0xFF || p[3] != 0xED || p[9] < 5 ||
          p[9] > 16 || size < 10u + p[9]) {
        return Fail(error, "the CAP file's Header component is malformed");
      }
      out.packageVersion = {p[8], p[7]};
      out.packageAid.assign(p + 10, p + 10 + p[9]);
    } else if (kind.tag == 3) {
      size_t at = 1;
      for (uint8_t i = 0; size > 0 && i < p[0]; ++i) {
        if (at >= size || p[at] < 5 || p[at] > 16 || size - at - 1 < static_cast<size_t>(p[at]) + 2u) {
          return Fail(error, "the CAP file's Applet component is malformed");
        }
        out.appletAids.emplace_back(p + at + 1, p + at + 1 + p[at]);
        at += 1u + p[at] + 2u;
      }
      if (size == 0 || at != size) return Fail(error, "the CAP file's Applet component is malformed");
    }
    body.insert(body.end(), c.begin(), c.end());
  }
  out.loadFile = {0xC4};
  AppendBerLength(&out.loadFile, body.size());
  out.loadFile.insert(out.loadFile.end(), body.begin(), body.end());
  *cap = std::move(out);
  return true;
}

bool ReadCapFile(const std::string& path, CapFile* cap, std::string* error) {
#ifdef VORNIK_ADMIN_OWN_ZIP
  // The whole archive in memory (a CAP file is small; its Debug component may make it
  // larger than what goes to the card).
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(error, path + ": cannot be opened");
  Bytes archive;
  char chunk[4096];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    archive.insert(archive.end(), chunk, chunk + file.gcount());
    if (archive.size() > kMaxCapArchiveBytes) return Fail(error, path + ": the CAP file is larger than any card holds");
  }
  if (file.bad()) return Fail(error, path + ": cannot be read");
  std::vector<ZipEntry> zipped;
  std::string why;
  const auto component = [](const std::string& name) {
    std::string dir, kind;
    return SplitName(name, &dir, &kind);
  };
  if (!ReadZip(archive.data(), archive.size(), component, kMaxCapBytes, &zipped, &why)) {
    return Fail(error, path + ": not a CAP file (" + why + ")");
  }
  std::vector<CapEntry> entries;
  for (ZipEntry& z : zipped) entries.push_back({std::move(z.name), std::move(z.bytes)});
#else
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (archive == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return Fail(error, path + ": not a CAP file (" + why + ")");
  }
  std::vector<CapEntry> entries;
  size_t total = 0;
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
      return Fail(error, path + ": an entry of the archive cannot be read");
    }
    std::string dir, component;
    if (!SplitName(st.name, &dir, &component)) continue;
    if (st.size > kMaxCapBytes || total + st.size > kMaxCapBytes) {
      return Fail(error, path + ": the CAP file is larger than any card holds");
    }
    total += static_cast<size_t>(st.size);
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    Bytes bytes(static_cast<size_t>(st.size));
    if (f == nullptr ||
        (bytes.size() > 0 && zip_fread(f.get(), bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size()))) {
      return Fail(error, path + ": " + st.name + " cannot be read from the archive");
    }
    entries.push_back({st.name, std::move(bytes)});
  }
#endif
  if (!BuildCapFile(entries, cap, error)) {
    if (error != nullptr) *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace admin
