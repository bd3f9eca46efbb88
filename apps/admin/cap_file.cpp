#include "apps/admin/cap_file.h"

#include <array>
#include <memory>
#include <optional>

#include "apps/admin/fail.h"

#include <fstream>
#include <iterator>

#include "apps/admin/zip_reader.h"
#include "crypto/crc32.h"

#ifndef VORNIK_ADMIN_OWN_ZIP
#include <zip.h>
#include <zlib.h>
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

namespace {

// The whole archive in memory (a CAP file is small; its Debug component may make it
// larger than what goes to the card).
bool ArchiveBytes(const std::string& path, Bytes* archive, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(error, path + ": cannot be opened");
  char chunk[4096];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    archive->insert(archive->end(), chunk, chunk + file.gcount());
    if (archive->size() > kMaxCapArchiveBytes) return Fail(error, path + ": the CAP file is larger than any card holds");
  }
  if (file.bad()) return Fail(error, path + ": cannot be read");
  return true;
}

bool IsComponent(const std::string& name) {
  std::string dir, kind;
  return SplitName(name, &dir, &kind);
}

// The components' entries of the archive, with the reader of zip_reader.h.
bool OwnEntries(const std::string& path, const Bytes& archive, std::vector<CapEntry>* entries, std::string* error) {
  std::vector<ZipEntry> zipped;
  std::string why;
  if (!ReadZip(archive.data(), archive.size(), IsComponent, kMaxCapBytes, &zipped, &why)) {
    return Fail(error, path + ": not a CAP file (" + why + ")");
  }
  for (ZipEntry& z : zipped) entries->push_back({std::move(z.name), std::move(z.bytes)});
  return true;
}

#ifndef VORNIK_ADMIN_OWN_ZIP
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// A deflated entry's raw stream (RFC 1951) ends within its data and gives exactly size
// bytes; zlib judges it. libzip reads an entry up to its size and stops there, content
// with a stream that never ends.
bool DeflateEnds(zip_t* archive, zip_uint64_t index, const zip_stat_t& st) {
  std::unique_ptr<zip_file_t, ZipFileCloser> raw(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
  if (raw == nullptr || st.comp_size > kMaxCapArchiveBytes) return false;
  Bytes packed(static_cast<size_t>(st.comp_size));
  if (!packed.empty() && zip_fread(raw.get(), packed.data(), packed.size()) != static_cast<zip_int64_t>(packed.size())) {
    return false;
  }
  Bytes plain(static_cast<size_t>(st.size) + 1);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = packed.data();
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = plain.data();
  z.avail_out = static_cast<uInt>(plain.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ended = rc == Z_STREAM_END && z.total_out == st.size;
  inflateEnd(&z);
  return ended;
}

// The same with libzip, on the same bytes. The archive's structure is judged as the own
// reader judges it (every local header against the central directory, no two entries
// sharing bytes: libzip 1.7 lets overlapping entries pass); ZIP_CHECKCONS has libzip
// compare the headers too. Each entry is read until libzip reports its end, so that its
// end-of-entry checks run, its CRC-32 is checked here as well, and a deflated entry's
// stream must end: the two readers accept the same archives.
bool LibzipEntries(const std::string& path, const Bytes& bytes, std::vector<CapEntry>* entries, std::string* error) {
  std::vector<ZipEntry> none;
  std::string why;
  if (!ReadZip(bytes.data(), bytes.size(), [](const std::string&) { return false; }, kMaxCapBytes, &none, &why)) {
    return Fail(error, path + ": not a CAP file (" + why + ")");
  }
  zip_error_t e;
  zip_error_init(&e);
  std::unique_ptr<zip_source_t, ZipSourceFree> source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &e));
  std::unique_ptr<zip_t, ZipCloser> archive(
      source == nullptr ? nullptr : zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &e));
  if (archive == nullptr) {
    why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return Fail(error, path + ": not a CAP file (" + why + ")");
  }
  zip_error_fini(&e);
  source.release();  // the archive owns it now
  size_t total = 0;
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                     ZIP_STAT_COMP_METHOD;
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || (st.valid & kNeeded) != kNeeded) {
      return Fail(error, path + ": an entry of the archive cannot be read");
    }
    if (!IsComponent(st.name)) continue;
    if (st.size > kMaxCapBytes || total + st.size > kMaxCapBytes) {
      return Fail(error, path + ": the CAP file is larger than any card holds");
    }
    total += static_cast<size_t>(st.size);
    const std::string name = st.name;
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(archive.get(), index, 0));
    if (f == nullptr) return Fail(error, path + ": " + name + " cannot be read from the archive");
    // One byte of room past the entry's size: more data than the size is a fault.
    Bytes data(static_cast<size_t>(st.size) + 1);
    size_t got = 0;
    for (;;) {
      const zip_int64_t r = zip_fread(f.get(), data.data() + got, data.size() - got);
      if (r < 0) {
        return Fail(error, path + ": " + name + " cannot be read from the archive (" +
                               zip_error_strerror(zip_file_get_error(f.get())) + ")");
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
      if (got == data.size()) return Fail(error, path + ": " + name + " holds more than its size");
    }
    if (got != st.size) return Fail(error, path + ": " + name + " ends before its size");
    data.resize(got);
    if (Crc32IsoHdlc(data.data(), data.size()) != st.crc) return Fail(error, path + ": " + name + ": bad CRC-32");
    if (st.comp_method == ZIP_CM_DEFLATE && !DeflateEnds(archive.get(), index, st)) {
      return Fail(error, path + ": " + name + ": its deflated data is malformed");
    }
    entries->push_back({name, std::move(data)});
  }
  return true;
}
#endif

}  // namespace

bool ReadCapFile(const std::string& path, ZipReader reader, CapFile* cap, std::string* error) {
  std::vector<CapEntry> entries;
  Bytes archive;
#ifdef VORNIK_ADMIN_OWN_ZIP
  if (reader == ZipReader::kLibzip) return Fail(error, "this build has no libzip");
  if (!ArchiveBytes(path, &archive, error) || !OwnEntries(path, archive, &entries, error)) return false;
#else
  if (!ArchiveBytes(path, &archive, error)) return false;
  if (!(reader == ZipReader::kOwn ? OwnEntries(path, archive, &entries, error)
                                  : LibzipEntries(path, archive, &entries, error))) {
    return false;
  }
#endif
  if (!BuildCapFile(entries, cap, error)) {
    if (error != nullptr) *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool ReadCapFile(const std::string& path, CapFile* cap, std::string* error) {
#ifdef VORNIK_ADMIN_OWN_ZIP
  return ReadCapFile(path, ZipReader::kOwn, cap, error);
#else
  return ReadCapFile(path, ZipReader::kLibzip, cap, error);
#endif
}

}  // namespace admin
