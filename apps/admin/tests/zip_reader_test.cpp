// The ZIP reader of the Windows build against archives that libzip writes.
#include "apps/admin/zip_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/admin/cap_file.h"
#include "crypto/crc32.h"
#include "sim/tests/cap_builder.h"

namespace admin {
namespace {

using Bytes = std::vector<uint8_t>;

struct Source {
  std::string name;
  Bytes bytes;
  zip_int32_t method;  // ZIP_CM_STORE, ZIP_CM_DEFLATE
  zip_uint32_t level;  // 0: libzip's default
};

// The archive libzip writes for the entries, in memory.
Bytes LibzipArchive(const std::vector<Source>& sources) {
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &e);
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &e);
  EXPECT_NE(z, nullptr);
  for (const Source& s : sources) {
    void* copy = s.bytes.empty() ? nullptr : std::malloc(s.bytes.size());  // libzip frees it
    if (copy != nullptr) std::memcpy(copy, s.bytes.data(), s.bytes.size());
    const zip_int64_t i = zip_file_add(z, s.name.c_str(), zip_source_buffer(z, copy, s.bytes.size(), 1), 0);
    EXPECT_GE(i, 0);
    EXPECT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), s.method, s.level), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  Bytes out;
  zip_stat_t st;
  EXPECT_EQ(zip_source_stat(buffer, &st), 0);
  out.resize(static_cast<size_t>(st.size));
  EXPECT_EQ(zip_source_open(buffer), 0);
  EXPECT_EQ(zip_source_read(buffer, out.data(), out.size()), static_cast<zip_int64_t>(out.size()));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

Bytes Text(size_t n) {
  const std::string words = "the quick brown fox jumps over the lazy card reader; ";
  Bytes b;
  for (size_t i = 0; b.size() < n; ++i) b.push_back(static_cast<uint8_t>(words[(i * 3 + i / 97) % words.size()]));
  return b;
}

Bytes Noise(size_t n) {
  Bytes b(n);
  uint32_t x = 0x12345678;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 23);
  }
  return b;
}

size_t Find(const Bytes& hay, const Bytes& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(it, hay.end());
  return static_cast<size_t>(it - hay.begin());
}

void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(AdminZip, ReadsWhatLibzipWrites) {
  const std::vector<Source> sources = {
      {"stored.txt", Text(5000), ZIP_CM_STORE, 0},
      {"empty", {}, ZIP_CM_STORE, 0},
      {"fast.txt", Text(70000), ZIP_CM_DEFLATE, 1},
      {"best.txt", Text(300), ZIP_CM_DEFLATE, 9},  // short: fixed Huffman codes
      {"dir/noise.bin", Noise(100000), ZIP_CM_DEFLATE, 9},
      {"dir/long.txt", Text(200000), ZIP_CM_DEFLATE, 0},
  };
  const Bytes archive = LibzipArchive(sources);
  std::vector<ZipEntry> entries;
  std::string error;
  ASSERT_TRUE(ReadZip(archive.data(), archive.size(), {}, 1 << 20, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(entries[i].name, sources[i].name);
    EXPECT_EQ(entries[i].bytes, sources[i].bytes) << sources[i].name;
  }
  // Only the entries asked for, and their size counted against the limit.
  ASSERT_TRUE(ReadZip(archive.data(), archive.size(), [](const std::string& n) { return n.starts_with("dir/"); },
                      300000, &entries, &error))
      << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "dir/long.txt");
  EXPECT_FALSE(ReadZip(archive.data(), archive.size(), {}, 299999 + 5000 + 70300, &entries, &error));
  EXPECT_EQ(error, "dir/long.txt is larger than accepted");
}

TEST(AdminZip, ACapArchiveGivesTheLoadFileThatLibzipGives) {
  const auto components = captest::Components({0xD2, 0x76, 0x00, 0x01, 0x18, 0x01}, {{0xD2, 0x76, 0x00, 0x01, 0x18, 0x01, 0x01}}, 3000);
  std::vector<Source> sources = {{"META-INF/MANIFEST.MF", Text(40), ZIP_CM_DEFLATE, 0}};
  for (const auto& c : components) sources.push_back({"com/quorvane/test/javacard/" + c.name, c.bytes, ZIP_CM_DEFLATE, 0});
  const Bytes archive = LibzipArchive(sources);
  std::vector<ZipEntry> entries;
  std::string error;
  ASSERT_TRUE(ReadZip(archive.data(), archive.size(), {}, kMaxCapBytes, &entries, &error)) << error;
  std::vector<CapEntry> cap;
  for (auto& e : entries) cap.push_back({e.name, e.bytes});
  CapFile built;
  ASSERT_TRUE(BuildCapFile(cap, &built, &error)) << error;
  EXPECT_EQ(built.loadFile, captest::LoadFile(components));
}

TEST(AdminZip, RefusesBadArchives) {
  const Bytes stored = Text(3000), deflated = Text(20000);
  const Bytes good = LibzipArchive({{"a.txt", stored, ZIP_CM_STORE, 0}, {"b.txt", deflated, ZIP_CM_DEFLATE, 0}});
  const Bytes name = {'b', '.', 't', 'x', 't'};
  const uint8_t* end = good.data() + good.size() - 22;  // the end of central directory record
  const size_t central = end[16] | end[17] << 8 | end[18] << 16 | static_cast<size_t>(end[19]) << 24;
  // The second central directory entry: the one of b.txt.
  const size_t centralB = Find(Bytes(good.begin() + static_cast<long>(central) + 4, good.end()), {0x50, 0x4B, 0x01, 0x02}) + central + 4;
  const size_t dataB = Find(good, name) + name.size();  // b.txt's local header has no extra field
  struct Case {
    const char* what;
    Bytes archive;
    std::string error;
  };
  std::vector<Case> cases;
  auto with = [&good](const std::function<void(Bytes*)>& change) {
    Bytes b = good;
    change(&b);
    return b;
  };
  cases.push_back({"empty", {}, "not a ZIP archive (too short)"});
  cases.push_back({"cut in the end record", Bytes(good.begin(), good.end() - 5), "not a ZIP archive (no end of central directory)"});
  Bytes cutData(good.begin(), good.begin() + static_cast<long>(dataB + 100));
  cutData.insert(cutData.end(), good.begin() + static_cast<long>(central), good.end());
  cases.push_back({"cut in b.txt's data", cutData, "the ZIP archive's central directory is truncated"});
  cases.push_back({"a bad CRC in a stored entry", with([&](Bytes* b) { (*b)[Find(*b, stored) + 1000] ^= 1; }), "a.txt: bad CRC-32"});
  cases.push_back({"a bad CRC in the directory", with([&](Bytes* b) { (*b)[centralB + 16] ^= 1; }), "b.txt: bad CRC-32"});
  cases.push_back({"broken deflate data", with([&](Bytes* b) { for (size_t i = 0; i < 40; ++i) (*b)[dataB + i] = 0xFF; }), "b.txt: its deflated data is malformed"});
  cases.push_back({"an entry over the limit", with([&](Bytes* b) { Put32(b, centralB + 24, 0x7FFFFFFF); }), "b.txt is larger than accepted"});
  cases.push_back({"data past the directory", with([&](Bytes* b) { Put32(b, centralB + 20, 0x00FFFFFF); }), "b.txt is truncated"});
  cases.push_back({"encrypted", with([&](Bytes* b) { (*b)[centralB + 8] |= 1; }), "b.txt is encrypted"});
  cases.push_back({"another method", with([&](Bytes* b) { (*b)[centralB + 10] = 12; }), "b.txt is compressed by a method other than deflate"});
  cases.push_back({"a local header elsewhere", with([&](Bytes* b) { Put32(b, centralB + 42, 0); }), "b.txt: its local header names another entry"});
  for (const Case& c : cases) {
    std::vector<ZipEntry> entries;
    std::string error;
    EXPECT_FALSE(ReadZip(c.archive.data(), c.archive.size(), {}, 1 << 20, &entries, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // Every cut of the archive is refused, none read past its end (ASan watches).
  for (size_t n = 0; n < good.size(); n += 97) {
    std::vector<ZipEntry> entries;
    std::string error;
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_FALSE(ReadZip(cut.data(), cut.size(), {}, 1 << 20, &entries, &error)) << n;
  }
}

TEST(AdminZip, InflateStoredAndFixedBlocksByHand) {
  // A final stored block "abc" (RFC 1951 3.2.4).
  const Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  Bytes out;
  ASSERT_TRUE(Inflate(stored.data(), stored.size(), 3, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
  EXPECT_FALSE(Inflate(stored.data(), stored.size(), 2, &out)) << "more than expected";
  EXPECT_FALSE(Inflate(stored.data(), stored.size(), 4, &out)) << "less than expected";
  const Bytes badLength = {0x01, 0x03, 0x00, 0xFD, 0xFF, 'a', 'b', 'c'};
  EXPECT_FALSE(Inflate(badLength.data(), badLength.size(), 3, &out)) << "NLEN not the complement of LEN";
  // A final block of fixed codes (3.2.6): 'a', a copy of length 3 from distance 1, the end.
  const Bytes fixed = {0x4B, 0x04, 0x02, 0x00};
  ASSERT_TRUE(Inflate(fixed.data(), fixed.size(), 4, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "aaaa");
  const Bytes farBack = {0x4B, 0x04, 0x42, 0x00};  // the copy from distance 2, before the start
  EXPECT_FALSE(Inflate(farBack.data(), farBack.size(), 4, &out));
  const Bytes reserved = {0x07};  // block type 3
  EXPECT_FALSE(Inflate(reserved.data(), reserved.size(), 0, &out));
}

}  // namespace
}  // namespace admin
