// The ZIP reader of the Windows build against archives that libzip writes.
#include "apps/admin/zip_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apps/admin/cap_file.h"
#include "crypto/crc32.h"
#include "sim/tests/cap_builder.h"

namespace admin {
namespace {

using Bytes = std::vector<uint8_t>;

// One entry to be packed by libzip, with its uncompressed bytes.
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
  // zip_close gives up the archive's reference to the source. This extra one keeps the buffer
  // alive, so that the finished archive can still be read from it below.
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &e);
  EXPECT_NE(z, nullptr);
  for (const Source& s : sources) {
    void* copy = s.bytes.empty() ? nullptr : std::malloc(s.bytes.size());  // libzip frees it
    if (copy != nullptr) std::memcpy(copy, s.bytes.data(), s.bytes.size());
    // The last argument of zip_source_buffer passes ownership of copy to libzip, which releases it
    // with free, hence malloc above. libzip reads the data only in zip_close, so the copy has to
    // last until then. An empty entry is a null pointer with length 0.
    const zip_int64_t i = zip_file_add(z, s.name.c_str(), zip_source_buffer(z, copy, s.bytes.size(), 1), 0);
    EXPECT_GE(i, 0);
    EXPECT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), s.method, s.level), 0);
  }
  // Only this call compresses the entries and writes the archive into buffer; the size asked for
  // below is not known before it.
  EXPECT_EQ(zip_close(z), 0);
  Bytes out;
  zip_stat_t st;
  EXPECT_EQ(zip_source_stat(buffer, &st), 0);
  out.resize(static_cast<size_t>(st.size));
  EXPECT_EQ(zip_source_open(buffer), 0);
  EXPECT_EQ(zip_source_read(buffer, out.data(), out.size()), static_cast<zip_int64_t>(out.size()));
  zip_source_close(buffer);
  // Drops the reference that zip_source_keep took.
  zip_source_free(buffer);
  return out;
}

// Repeatable text that deflate shrinks well. The step of 3 walks through the 53 characters of
// words, and i / 97 shifts the walk by one more every 97 bytes, so the repeats are not all alike.
// A shorter text is a prefix of a longer one.
Bytes Text(size_t n) {
  const std::string words = "the quick brown fox jumps over the lazy card reader; ";
  Bytes b;
  for (size_t i = 0; b.size() < n; ++i) b.push_back(static_cast<uint8_t>(words[(i * 3 + i / 97) % words.size()]));
  return b;
}

// Bytes that deflate can hardly shrink, from a linear congruential generator with a fixed seed, so
// each run gets the same ones. They are taken from bits 23 to 30 because the low bits of such a
// generator repeat after short periods.
Bytes Noise(size_t n) {
  Bytes b(n);
  uint32_t x = 0x12345678;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 23);
  }
  return b;
}

// Offset of the first occurrence. A missing needle is recorded as a failure, but the test goes on
// with hay.size() as the result.
size_t Find(const Bytes& hay, const Bytes& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(it, hay.end());
  return static_cast<size_t>(it - hay.begin());
}

// Overwrites four bytes, least significant first: 0x00FFFFFF is stored as FF FF FF 00. The caller
// must see to it that at + 3 lies inside the vector.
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
  // The empty function asks for every entry. Together they hold 5000 + 0 + 70000 + 300 + 100000 +
  // 200000 = 375300 bytes, well below the limit of 1048576.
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
  // The two entries under dir/ are 100000 + 200000 bytes, exactly the limit of 300000, so the
  // limit itself is accepted and skipped entries do not count. The six entries of the first call
  // are gone, since ReadZip replaces the result.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "dir/long.txt");
  // The limit is 375299, one byte less than the total, so the first five entries pass and the last
  // one is named in the error.
  EXPECT_FALSE(ReadZip(archive.data(), archive.size(), {}, 299999 + 5000 + 70300, &entries, &error));
  EXPECT_EQ(error, "dir/long.txt is larger than accepted");
}

TEST(AdminZip, ACapArchiveGivesTheLoadFileThatLibzipGives) {
  const auto components = captest::Components({0xD2, 0x76, 0x00, 0x01, 0x18, 0x01}, {{0xD2, 0x76, 0x00, 0x01, 0x18, 0x01, 0x01}}, 3000);
  // The manifest and the directory prefix are there to be ignored: the load file must come out the
  // same as the one built from the bare components.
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
  // One stored and one deflated entry, so both ways of unpacking can be damaged. Each case below
  // changes a copy of this archive.
  const Bytes good = LibzipArchive({{"a.txt", stored, ZIP_CM_STORE, 0}, {"b.txt", deflated, ZIP_CM_DEFLATE, 0}});
  const Bytes name = {'b', '.', 't', 'x', 't'};
  // The record is the last 22 bytes because the archive has no comment. Its bytes 16 to 19 hold
  // the offset of the central directory.
  const uint8_t* end = good.data() + good.size() - 22;  // the end of central directory record
  const size_t central = end[16] | end[17] << 8 | end[18] << 16 | static_cast<size_t>(end[19]) << 24;
  // The second central directory entry: the one of b.txt.
  const size_t centralB = Find(Bytes(good.begin() + static_cast<long>(central) + 4, good.end()), {0x50, 0x4B, 0x01, 0x02}) + central + 4;
  // The first occurrence of the name is the one in the local header, as the central directory
  // comes after all the data.
  const size_t dataB = Find(good, name) + name.size();  // b.txt's local header has no extra field
  // The fixed part of a local header is 30 bytes and the name follows it, so the header starts 30
  // bytes before the name.
  const size_t localB = dataB - name.size() - 30;
  struct Case {
    const char* what;
    Bytes archive;
    std::string error;
  };
  std::vector<Case> cases;
  // Applies a change to a fresh copy, so the cases do not add up.
  auto with = [&good](const std::function<void(Bytes*)>& change) {
    Bytes b = good;
    change(&b);
    return b;
  };
  cases.push_back({"empty", {}, "not a ZIP archive (too short)"});
  // The search starts 22 bytes before the new end, which is 5 bytes below the record's signature,
  // and only goes down, so it never meets it.
  cases.push_back({"cut in the end record", Bytes(good.begin(), good.end() - 5), "not a ZIP archive (no end of central directory)"});
  // Takes out the rest of b.txt's data but keeps the directory and the end record. That record
  // still gives the old offset, so offset plus size now reach past the record itself.
  Bytes cutData(good.begin(), good.begin() + static_cast<long>(dataB + 100));
  cutData.insert(cutData.end(), good.begin() + static_cast<long>(central), good.end());
  cases.push_back({"cut in b.txt's data", cutData, "the ZIP archive's central directory is truncated"});
  // A stored byte is copied as it is, so only the checksum can tell that it changed.
  cases.push_back({"a bad CRC in a stored entry", with([&](Bytes* b) { (*b)[Find(*b, stored) + 1000] ^= 1; }), "a.txt: bad CRC-32"});
  // The CRC-32 is at 16 in the directory entry and at 14 in the local header. Flipping the same
  // bit in both keeps them equal, so the case gets past their comparison and fails on the unpacked
  // data.
  cases.push_back({"a bad CRC in both headers", with([&](Bytes* b) { (*b)[centralB + 16] ^= 1; (*b)[localB + 14] ^= 1; }), "b.txt: bad CRC-32"});
  cases.push_back({"a bad CRC in the directory alone", with([&](Bytes* b) { (*b)[centralB + 16] ^= 1; }),
                   "b.txt: its local header disagrees with the central directory"});
  // The first byte 0xFF reads as a final block of type 3, which does not exist, so the very first
  // block header is refused.
  cases.push_back({"broken deflate data", with([&](Bytes* b) { for (size_t i = 0; i < 40; ++i) (*b)[dataB + i] = 0xFF; }), "b.txt: its deflated data is malformed"});
  // The unpacked size is changed in both headers, or the comparison of the two would stop the case
  // first. The limit is checked before inflating, so no buffer of that size is reserved.
  cases.push_back({"an entry over the limit", with([&](Bytes* b) { Put32(b, centralB + 24, 0x7FFFFFFF); Put32(b, localB + 22, 0x7FFFFFFF); }), "b.txt is larger than accepted"});
  // The packed size, again in both headers, now reaches beyond the start of the central directory.
  cases.push_back({"data past the directory", with([&](Bytes* b) { Put32(b, centralB + 20, 0x00FFFFFF); Put32(b, localB + 18, 0x00FFFFFF); }), "b.txt is truncated"});
  // One change is enough here, because the reader takes the encryption flag from the directory
  // entry and does not compare the flags of the two headers.
  cases.push_back({"encrypted", with([&](Bytes* b) { (*b)[centralB + 8] |= 1; }), "b.txt is encrypted"});
  cases.push_back({"another method", with([&](Bytes* b) { (*b)[centralB + 10] = 12; (*b)[localB + 8] = 12; }), "b.txt is compressed by a method other than deflate"});
  // Offset 0 is a.txt's local header. Both names are five characters long, so it is the comparison
  // of the characters that refuses it.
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
    // A copy of its own for each cut: a read past n then leaves the allocation, where ASan sees
    // it. A smaller size passed with good.data() would hide it.
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_FALSE(ReadZip(cut.data(), cut.size(), {}, 1 << 20, &entries, &error)) << n;
  }
}

TEST(AdminZip, InflateStoredAndFixedBlocksByHand) {
  // A final stored block "abc" (RFC 1951 3.2.4).
  const Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  Bytes out;
  // Byte 01 is the final flag with block type 0 and padding, 03 00 is LEN = 3, and FC FF is NLEN =
  // 0xFFFC, the complement of 3.
  ASSERT_TRUE(Inflate(stored.data(), stored.size(), 3, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
  // The expected size is exact. With 2 the block is refused before it is copied; with 4 it is
  // copied and the closing size check fails.
  EXPECT_FALSE(Inflate(stored.data(), stored.size(), 2, &out)) << "more than expected";
  EXPECT_FALSE(Inflate(stored.data(), stored.size(), 4, &out)) << "less than expected";
  // 0xFFFD is the complement of 2, while LEN says 3.
  const Bytes badLength = {0x01, 0x03, 0x00, 0xFD, 0xFF, 'a', 'b', 'c'};
  EXPECT_FALSE(Inflate(badLength.data(), badLength.size(), 3, &out)) << "NLEN not the complement of LEN";
  // A final block of fixed codes (3.2.6): 'a', a copy of length 3 from distance 1, the end.
  const Bytes fixed = {0x4B, 0x04, 0x02, 0x00};
  // Bits are taken from the low end of each byte. After the three header bits come 10010001 for
  // 'a', 0000001 for length 3, 00000 for distance 1 and 0000000 for the end. The copy reads bytes
  // it has just written, which makes four.
  ASSERT_TRUE(Inflate(fixed.data(), fixed.size(), 4, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "aaaa");
  // 0x42 in place of 0x02 sets the last bit of the distance code, giving 00001 and so distance 2,
  // with only one byte written so far.
  const Bytes farBack = {0x4B, 0x04, 0x42, 0x00};  // the copy from distance 2, before the start
  EXPECT_FALSE(Inflate(farBack.data(), farBack.size(), 4, &out));
  const Bytes reserved = {0x07};  // block type 3
  // Expected size 0 matches the empty output, so the block type alone must cause the refusal.
  EXPECT_FALSE(Inflate(reserved.data(), reserved.size(), 0, &out));
}

}  // namespace
}  // namespace admin

namespace admin {
namespace {

// A CAP archive written field by field (APPNOTE 4.3), so that each case can break one
// field: the components stored or deflated, with or without data descriptors (as the
// JDK's jar writer makes them), and the offsets of each entry's headers and data.
struct Layout {
  Bytes archive;
  struct Entry {
    std::string name;
    // Offsets into archive: the start of the local header, the first byte of data, and the start
    // of the central directory entry.
    size_t local = 0, data = 0, central = 0;
  };
  std::vector<Entry> entries;
  // The member pointer picks one of the three offsets. The first name with the suffix wins. A
  // suffix that matches nothing is a test failure and gives 0, which is also a valid offset.
  size_t At(const std::string& suffix, size_t Entry::*field) const {
    for (const Entry& e : entries) {
      if (e.name.ends_with(suffix)) return e.*field;
    }
    ADD_FAILURE() << suffix;
    return 0;
  }
};

// The raw deflate stream of bytes, as libzip writes it.
Bytes Deflated(const Bytes& bytes) {
  const Bytes zip = LibzipArchive({{"x", bytes, ZIP_CM_DEFLATE, 9}});
  // The only entry starts at offset 0, so its local header gives the packed size at 18 and the
  // lengths of name and extra field at 26 and 28. This needs the size to stand in that header and
  // not in a data descriptor.
  const size_t packed = zip[18] | zip[19] << 8 | zip[20] << 16 | static_cast<size_t>(zip[21]) << 24;
  const size_t data = 30 + (zip[26] | zip[27] << 8) + (zip[28] | zip[29] << 8);
  return Bytes(zip.begin() + static_cast<long>(data), zip.begin() + static_cast<long>(data + packed));
}

// Zero or empty means "work it out from plain". A case sets a field only to make the headers claim
// something else, and so cannot ask for a false CRC-32 or size of 0.
struct Part {
  std::string name;
  Bytes plain;
  Bytes packed;       // empty: stored
  uint32_t crc = 0;   // 0: the CRC-32 of plain
  uint32_t size = 0;  // 0: plain's size
};

// Writes local headers with their data, then the directory, then the end record, noting offsets on
// the way. The forged values of a Part go into both headers alike, so a case that needs them to
// disagree patches the bytes afterwards.
Layout Write(const std::vector<Part>& parts, bool descriptors) {
  Layout out;
  Bytes& z = out.archive;
  auto u16 = [&z](uint32_t v) { z.insert(z.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
  auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  struct Fields {
    uint16_t flags, method;
    uint32_t crc, packed, plain;
  };
  std::vector<Fields> fields;
  for (const Part& p : parts) {
    const bool deflate = !p.packed.empty();
    const Bytes& data = deflate ? p.packed : p.plain;
    // Only deflated parts get a data descriptor; a stored part is written without one even when
    // descriptors is true.
    const Fields f = {static_cast<uint16_t>(descriptors && deflate ? 0x08 : 0x00), static_cast<uint16_t>(deflate ? 8 : 0),
                      p.crc != 0 ? p.crc : Crc32IsoHdlc(p.plain.data(), p.plain.size()),
                      static_cast<uint32_t>(data.size()), p.size != 0 ? p.size : static_cast<uint32_t>(p.plain.size())};
    fields.push_back(f);
    Layout::Entry e{p.name, z.size(), 0, 0};
    u32(0x04034b50);
    u16(20);
    u16(f.flags);
    u16(f.method);
    u32(0x59A16000);  // time and date
    const bool zero = (f.flags & 0x08) != 0;
    // With a descriptor the local header holds zeros, and the real values follow the data and
    // stand in the directory entry.
    u32(zero ? 0 : f.crc);
    u32(zero ? 0 : f.packed);
    u32(zero ? 0 : f.plain);
    u16(static_cast<uint32_t>(p.name.size()));
    u16(0);
    z.insert(z.end(), p.name.begin(), p.name.end());
    // The extra field has length 0, so the data begins right after the name.
    e.data = z.size();
    z.insert(z.end(), data.begin(), data.end());
    if (zero) {
      u32(0x08074b50);
      u32(f.crc);
      u32(f.packed);
      u32(f.plain);
    }
    out.entries.push_back(e);
  }
  const size_t cd = z.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const Fields& f = fields[i];
    // fields, parts and out.entries share one index, so the second loop can complete the entries
    // that the first one added.
    out.entries[i].central = z.size();
    u32(0x02014b50);
    u16(20);
    u16(20);
    u16(f.flags);
    u16(f.method);
    u32(0x59A16000);
    u32(f.crc);
    u32(f.packed);
    u32(f.plain);
    u16(static_cast<uint32_t>(parts[i].name.size()));
    u16(0);
    u16(0);
    u16(0);
    u16(0);
    // These zero fields must keep their widths: they put the local header offset at byte 42 of the
    // entry, where the tests patch it.
    u32(0);
    u32(static_cast<uint32_t>(out.entries[i].local));
    z.insert(z.end(), parts[i].name.begin(), parts[i].name.end());
  }
  // Measured before the end record is appended, which must not count as part of the directory.
  const size_t cdSize = z.size() - cd;
  u32(0x06054b50);
  u16(0);
  u16(0);
  u16(static_cast<uint32_t>(parts.size()));
  u16(static_cast<uint32_t>(parts.size()));
  u32(static_cast<uint32_t>(cdSize));
  u32(static_cast<uint32_t>(cd));
  u16(0);
  return out;
}

// A stored archive whose entry `which` reaches over the next entry, its header and data
// (with the CRC-32 and sizes of all those bytes, in both headers).
Bytes Overlapping(const std::vector<Part>& parts, const std::string& which) {
  Layout l = Write(parts, false);
  // The entry named by which must exist and have at least two entries after it: the search has no
  // end check, and entries[m + 2] is read below.
  size_t m = 0;
  while (!l.entries[m].name.ends_with(which)) ++m;
  const size_t end = l.entries[m + 2].local;  // past the next entry's data
  const size_t n = end - l.entries[m].data;
  // The checksum covers the entry's own data, the next header and the next data, so sizes and
  // CRC-32 are all consistent and the overlap is the only fault left.
  const uint32_t crc = Crc32IsoHdlc(l.archive.data() + l.entries[m].data, n);
  // CRC-32, packed size and unpacked size lie in a row in both headers, so the steps of 4 and 8
  // fit both, although the row starts at 14 in one and at 16 in the other.
  for (size_t at : {l.entries[m].local + 14, l.entries[m].central + 16}) {
    Put32(&l.archive, at, crc);
    Put32(&l.archive, at + 4, static_cast<uint32_t>(n));
    Put32(&l.archive, at + 8, static_cast<uint32_t>(n));
  }
  return l.archive;
}

// The same archive through libzip (the Linux build) and the own reader (vornik-admin.exe):
// the same verdict for each, and where both accept, the same load file.
TEST(AdminZip, BothReadersGiveTheSameVerdict) {
  const auto components = captest::Components({0xD2, 0x76, 0x00, 0x01, 0x18, 0x01}, {{0xD2, 0x76, 0x00, 0x01, 0x18, 0x01, 0x01}}, 900);
  const std::string dir = "com/quorvane/test/javacard/";
  auto parts = [&](bool deflate) {
    std::vector<Part> out = {{"META-INF/MANIFEST.MF", Text(60), deflate ? Deflated(Text(60)) : Bytes{}}};
    for (const auto& c : components) out.push_back({dir + c.name, c.bytes, deflate ? Deflated(c.bytes) : Bytes{}});
    return out;
  };
  const Bytes method = components[5].bytes;
  // The cases find the entry by name but take its bytes by index, so the two must mean the same
  // component.
  ASSERT_EQ(components[5].name, "Method.cap");
  auto withMethod = [&](bool deflate, const std::function<void(Part*)>& change) {
    auto p = parts(deflate);
    for (Part& part : p) {
      if (part.name.ends_with("Method.cap")) change(&part);
    }
    return p;
  };
  // Takes the layout by value, so stored, deflated and jar stay whole for the other cases.
  auto patched = [](Layout l, const std::function<void(Layout*)>& change) {
    change(&l);
    return l.archive;
  };
  auto put32 = [](Bytes* b, size_t at, uint32_t v) { Put32(b, at, v); };
  struct Case {
    const char* what;
    Bytes archive;
    // Holds for both readers: each is checked against this value, so a mistake they share would
    // not pass as agreement.
    bool accepted;
  };
  const Layout stored = Write(parts(false), false);
  const Layout deflated = Write(parts(true), false);
  const Layout jar = Write(parts(true), true);
  Bytes unending = Deflated(method);
  unending[0] &= 0xFE;  // BFINAL cleared: the stream goes on past its data
  Bytes flipped = method;
  // One bit differs and the length stays the same, so with the old CRC-32 only the checksum can
  // tell.
  flipped[400] ^= 0x01;
  const uint32_t methodCrc = Crc32IsoHdlc(method.data(), method.size());
  const std::vector<Case> cases = {
      {"stored", stored.archive, true},
      {"deflated", deflated.archive, true},
      {"deflated with data descriptors", jar.archive, true},
      {"a byte of Method.cap flipped, its CRC-32 as it was",
       Write(withMethod(false, [&](Part* p) { p->plain = flipped; p->crc = methodCrc; }), false).archive, false},
      {"the same deflated", Write(withMethod(true, [&](Part* p) { p->plain = flipped; p->packed = Deflated(flipped); p->crc = methodCrc; }), false).archive, false},
      {"a deflate stream that never ends", Write(withMethod(true, [&](Part* p) { p->packed = unending; }), false).archive, false},
      {"a deflate stream that gives more than the entry's size",
       Write(withMethod(true, [&](Part* p) {
               // Size and CRC-32 describe the first part of the data, 100 bytes short. A reader
               // that stopped at the size would find the checksum right, so it has to notice the
               // surplus itself.
               p->size = static_cast<uint32_t>(method.size() - 100);
               p->crc = Crc32IsoHdlc(method.data(), method.size() - 100);
             }), false).archive,
       false},
      {"a local header of another size",
       patched(deflated, [&](Layout* l) { put32(&l->archive, l->At("Method.cap", &Layout::Entry::local) + 22, 5); }), false},
      {"a local header of another CRC-32",
       patched(deflated, [&](Layout* l) { l->archive[l->At("Method.cap", &Layout::Entry::local) + 14] ^= 1; }), false},
      {"a local header of another method",
       patched(stored, [&](Layout* l) { l->archive[l->At("Method.cap", &Layout::Entry::local) + 8] = 8; }), false},
      {"a local header of another time",
       patched(stored, [&](Layout* l) { l->archive[l->At("Method.cap", &Layout::Entry::local) + 10] ^= 1; }), false},
      {"the manifest's local header of another size",
       patched(stored, [&](Layout* l) { put32(&l->archive, l->At("MANIFEST.MF", &Layout::Entry::local) + 22, 5); }), false},
      {"a data descriptor's local header with a size of its own",
       patched(jar, [&](Layout* l) { put32(&l->archive, l->At("Method.cap", &Layout::Entry::local) + 22, 5); }), false},
      {"bytes after the end of the deflate stream",
       Write(withMethod(true, [&](Part* p) { p->packed.insert(p->packed.end(), {0x00, 0x00}); }), false).archive, true},
      {"Method.cap's data running over the next entry", Overlapping(parts(false), "Method.cap"), false},
      {"the manifest's data running over Header.cap", Overlapping(parts(false), "MANIFEST.MF"), false},
      {"the manifest's directory entry on Header.cap's local header",
       patched(stored, [&](Layout* l) {
         // The directory entry keeps the manifest's name while its offset leads to the header of
         // Header.cap, which names another entry.
         put32(&l->archive, l->At("MANIFEST.MF", &Layout::Entry::central) + 42,
               static_cast<uint32_t>(l->At("Header.cap", &Layout::Entry::local)));
       }), false},
  };
  // The process id keeps test runs that go on at the same time from writing the same file.
  const std::string path = ::testing::TempDir() + "/vornik-admin-zip-" + std::to_string(::getpid()) + ".cap";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The block closes the stream, and so flushes it, before the readers open the path.
      // Truncation removes what a longer archive of an earlier case left.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(c.archive.data()), static_cast<std::streamsize>(c.archive.size()));
    }
    CapFile own, lib;
    std::string ownError, libError;
    const bool ownOk = ReadCapFile(path, ZipReader::kOwn, &own, &ownError);
    const bool libOk = ReadCapFile(path, ZipReader::kLibzip, &lib, &libError);
    EXPECT_EQ(ownOk, c.accepted) << ownError;
    EXPECT_EQ(libOk, c.accepted) << libError;
    // Checked against the expected bytes too, not only against each other. This also covers the
    // case with bytes after the deflate stream, which must not change the result.
    if (ownOk && libOk) {
      EXPECT_EQ(own.loadFile, captest::LoadFile(components));
      EXPECT_EQ(lib.loadFile, own.loadFile);
    }
  }
  // Reached after failed cases as well, since the loop uses EXPECT and not ASSERT.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace admin
