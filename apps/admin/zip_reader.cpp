/*
 * Unpacks a ZIP archive held in memory, with its own inflate and no ZIP library. ReadZip finds the
 * end record, walks the central directory, and holds each entry against its local header before it
 * touches the data. Wanted entries are copied or passed to Inflate, which reads bits through
 * BitReader and symbols through Huffman tables built for each block. Sizes are checked before
 * memory is reserved or data is read, and the CRC-32 afterwards. The caller receives entries only
 * when the whole directory has passed, including a last check that no two entries overlap.
 */
#include "apps/admin/zip_reader.h"

#include <algorithm>
#include <array>

#include "crypto/crc32.h"
#include "apps/admin/fail.h"

namespace admin {
namespace {

// ---- RFC 1951 ----

// The bits of a deflate stream, least significant bit of each byte first (3.1.1).
class BitReader {
 public:
  // Does not own the bytes, which must outlive the reader.
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // n <= 16 bits; false past the end.
  bool Bits(int n, unsigned* value) {
    // The first bit read becomes bit 0 of the result, so reading 0 and then 1 gives 2. n = 0
    // succeeds with 0 even at the end, as codes without extra bits need. On failure *value is left
    // as it was, but the bits read are gone.
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (byte_ >= size_) return false;
      v |= static_cast<unsigned>((data_[byte_] >> bit_) & 1u) << i;
      if (++bit_ == 8) {
        bit_ = 0;
        ++byte_;
      }
    }
    *value = v;
    return true;
  }
  // Does nothing on a byte boundary, so no whole byte is lost there.
  void AlignToByte() {
    if (bit_ != 0) {
      bit_ = 0;
      ++byte_;
    }
  }
  size_t BytePosition() const { return byte_; }
  // Counts a partly read byte as whole, so it is meant for use after AlignToByte.
  size_t Remaining() const { return byte_ < size_ ? size_ - byte_ : 0; }
  const uint8_t* Here() const { return data_ + byte_; }
  // Has no check of its own; the caller compares with Remaining first.
  void Skip(size_t n) { byte_ += n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t byte_ = 0;
  int bit_ = 0;
};

constexpr int kMaxBits = 15;

// A canonical Huffman code (3.2.2) as the number of codes of each length and the symbols
// in code order.
struct Huffman {
  std::array<uint16_t, kMaxBits + 1> count{};
  // 288 is the size of the fixed literal code, the largest one built here.
  std::array<uint16_t, 288> symbol{};

  // False when the lengths over-subscribe the code. An incomplete code is allowed (a
  // single distance code is legal); reading a missing code then fails in Decode.
  bool Build(const uint8_t* lengths, size_t n) {
    // n may be at most 288 and each length at most 15, as both index the arrays. Length 0 marks a
    // symbol that has no code, so its count is cleared before the sums.
    count.fill(0);
    for (size_t i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    // left is the number of codes still free at each length. Lengths 1, 1, 1 give 2 - 3 = -1 and
    // are refused; a single length 1 leaves one code free and is accepted.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    // offset[len] is where the symbols of that length start. Lengths 2, 1, 2 for symbols 0, 1, 2
    // give offset[1] = 0 and offset[2] = 1, so symbol becomes 1, 0, 2.
    std::array<uint16_t, kMaxBits + 2> offset{};
    for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + count[len]);
    for (size_t i = 0; i < n; ++i) {
      if (lengths[i] != 0) symbol[offset[lengths[i]]++] = static_cast<uint16_t>(i);
    }
    return true;
  }

  // The next symbol; -1 on a code not in the table or past the end.
  int Decode(BitReader* in) const {
    // first is the lowest code of the current length and index the place of its symbol. With the
    // table 1, 0, 2 from Build, the bits 1, 1 work out so: at length 1 the code 1 is not below the
    // count 1, so index becomes 1 and first 2. At length 2 the code is 3, and symbol[1 + 3 - 2] is
    // 2.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      unsigned bit = 0;
      if (!in->Bits(1, &bit)) return -1;
      code |= static_cast<int>(bit);
      const int n = count[len];
      if (code - first < n) return symbol[index + code - first];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }
};

// Length codes 257..285 and distance codes 0..29: base values and extra bits (3.2.5).
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Indexed like kLengthBase, by the symbol less 257. Symbol 266 has index 9, base 13 and one extra
// bit, so it stands for 13 or 14.
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// Distance code 4 has base 5 and one extra bit, so it stands for 5 or 6.
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Appends one block's output to out, which still holds the earlier blocks, so a copy may reach
// back into them. Succeeds only at the end-of-block symbol 256.
bool InflateBlock(BitReader* in, const Huffman& lit, const Huffman& dist, size_t expected, std::vector<uint8_t>* out) {
  for (;;) {
    const int sym = lit.Decode(in);
    if (sym < 0) return false;
    if (sym < 256) {
      if (out->size() >= expected) return false;
      out->push_back(static_cast<uint8_t>(sym));
      continue;
    }
    if (sym == 256) return true;
    const int li = sym - 257;
    // The fixed code also has symbols 286 and 287, which stand for no length.
    if (li >= static_cast<int>(kLengthBase.size())) return false;
    unsigned extra = 0;
    if (!in->Bits(kLengthExtra[li], &extra)) return false;
    const size_t length = kLengthBase[li] + extra;
    const int di = dist.Decode(in);
    if (di < 0 || di >= static_cast<int>(kDistBase.size())) return false;
    if (!in->Bits(kDistExtra[di], &extra)) return false;
    const size_t distance = kDistBase[di] + extra;
    // A copy may neither start before the output nor run past the expected size. out never grows
    // beyond expected, so the subtraction cannot wrap.
    if (distance > out->size() || length > expected - out->size()) return false;
    // One byte at a time, because the source may overlap what is being written: after "a",
    // distance 1 and length 3 give "aaaa".
    for (size_t i = 0; i < length; ++i) out->push_back((*out)[out->size() - distance]);
  }
}

bool FixedCodes(Huffman* lit, Huffman* dist) {
  std::array<uint8_t, 288> lengths{};
  for (size_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  std::array<uint8_t, 30> dl{};
  // Only 30 of the 32 five-bit codes are assigned; Decode returns -1 for the other two.
  dl.fill(5);
  return lit->Build(lengths.data(), lengths.size()) && dist->Build(dl.data(), dl.size());
}

// The code lengths of a dynamic block (3.2.7).
bool DynamicCodes(BitReader* in, Huffman* lit, Huffman* dist) {
  unsigned hlit = 0, hdist = 0, hclen = 0;
  if (!in->Bits(5, &hlit) || !in->Bits(5, &hdist) || !in->Bits(4, &hclen)) return false;
  hlit += 257;
  hdist += 1;
  hclen += 4;
  // The five-bit fields could give up to 288 and 32. This bound keeps the sum within the 316
  // places of lengths.
  if (hlit > 286 || hdist > 30) return false;
  constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> cl{};
  // Lengths that are not sent stay 0. With hclen = 4 only those of symbols 16, 17, 18 and 0 are
  // read.
  for (unsigned i = 0; i < hclen; ++i) {
    unsigned v = 0;
    if (!in->Bits(3, &v)) return false;
    cl[kOrder[i]] = static_cast<uint8_t>(v);
  }
  Huffman lengthCode;
  if (!lengthCode.Build(cl.data(), cl.size())) return false;
  // One array for both codes, since a repeat may run from the literal lengths on into the distance
  // lengths.
  std::array<uint8_t, 286 + 30> lengths{};
  unsigned n = 0;
  while (n < hlit + hdist) {
    const int sym = lengthCode.Decode(in);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[n++] = static_cast<uint8_t>(sym);
      continue;
    }
    unsigned repeat = 0;
    uint8_t value = 0;
    if (sym == 16) {
      // Symbol 16 repeats the previous length, so it cannot come first.
      if (n == 0 || !in->Bits(2, &repeat)) return false;
      value = lengths[n - 1];
      repeat += 3;
    } else if (sym == 17) {
      if (!in->Bits(3, &repeat)) return false;
      repeat += 3;
    } else {
      if (!in->Bits(7, &repeat)) return false;
      repeat += 11;
    }
    // Checked before writing: with 258 lengths in all and 250 known, a repeat of 11 is refused.
    if (n + repeat > hlit + hdist) return false;
    while (repeat-- > 0) lengths[n++] = value;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return lit->Build(lengths.data(), hlit) && dist->Build(lengths.data() + hlit, hdist);
}

// ---- the archive (APPNOTE 4.3) ----

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened first; a high byte shifted by 24 as an int would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// The sizes here are those of the fixed parts, without the names, extra fields and comments that
// follow them.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

}  // namespace

// Succeeds only when the stream gives exactly expected bytes. That much is reserved at once, so
// the caller must have limited it. Bytes after the final block are ignored, and after a failure
// out may hold part of the output.
bool Inflate(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>* out) {
  out->clear();
  out->reserve(expected);
  BitReader in(data, size);
  unsigned last = 0;
  do {
    unsigned type = 0;
    if (!in.Bits(1, &last) || !in.Bits(2, &type)) return false;
    if (type == 0) {  // stored (3.2.4)
      in.AlignToByte();
      if (in.Remaining() < 4) return false;
      const uint16_t len = Le16(in.Here());
      const uint16_t nlen = Le16(in.Here() + 2);
      in.Skip(4);
      // The cast is needed because ~ works on an int. All three checks come before the copy: the
      // stream must hold len bytes and the output must have room for them.
      if (static_cast<uint16_t>(~nlen) != len || in.Remaining() < len || len > expected - out->size()) return false;
      out->insert(out->end(), in.Here(), in.Here() + len);
      in.Skip(len);
    } else if (type == 1 || type == 2) {
      Huffman lit, dist;
      if (!(type == 1 ? FixedCodes(&lit, &dist) : DynamicCodes(&in, &lit, &dist))) return false;
      if (!InflateBlock(&in, lit, dist, expected, out)) return false;
    } else {
      return false;
    }
  } while (last == 0);
  return out->size() == expected;
}

bool ReadZip(const uint8_t* archive, size_t size, const std::function<bool(const std::string&)>& wanted,
             size_t maxBytes, std::vector<ZipEntry>* result, std::string* error) {
  // Cleared first, so a failed call leaves the result empty.
  result->clear();
  std::vector<ZipEntry> read;  // handed over only when the whole archive is sound
  std::vector<ZipEntry>* entries = &read;
  // The end of central directory record: the last one, within the largest comment's reach.
  if (size < kEndSize) return Fail(error, "not a ZIP archive (too short)");
  size_t end = size - kEndSize;
  // A comment is at most 0xFFFF bytes long, so the record cannot start lower than this.
  const size_t lowest = end > 0xFFFF ? end - 0xFFFF : 0;
  // The comment length must also lead exactly to the end of the archive. Signature bytes that
  // happen to stand in a comment are passed over unless this fits too, and bytes appended to an
  // archive make it fail.
  while (Le32(archive + end) != kEndSignature || end + kEndSize + Le16(archive + end + 20) != size) {
    // Tested before the step down, so end cannot go below 0.
    if (end == lowest) return Fail(error, "not a ZIP archive (no end of central directory)");
    --end;
  }
  const uint8_t* e = archive + end;
  const uint16_t count = Le16(e + 10);
  const uint32_t cdSize = Le32(e + 12);
  const uint32_t cdOffset = Le32(e + 16);
  if (Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != count) {
    return Fail(error, "the ZIP archive is split over several disks");
  }
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    return Fail(error, "the ZIP archive is a ZIP64 archive");
  }
  // Written as a subtraction so that no sum can overflow. From here on the directory is known to
  // lie before the end record.
  if (cdOffset > end || cdSize > end - cdOffset) return Fail(error, "the ZIP archive's central directory is truncated");
  size_t at = cdOffset;
  const size_t cdEnd = static_cast<size_t>(cdOffset) + cdSize;
  size_t total = 0;
  struct Span {
    size_t begin, end;  // an entry's local header and data
  };
  std::vector<Span> spans;
  for (uint16_t i = 0; i < count; ++i) {
    if (cdEnd - at < kCentralSize || Le32(archive + at) != kCentralSignature) {
      return Fail(error, "the ZIP archive's central directory is malformed");
    }
    const uint8_t* c = archive + at;
    const uint16_t needed = Le16(c + 6);
    const uint16_t flags = Le16(c + 8);
    const uint16_t method = Le16(c + 10);
    const uint32_t modified = Le32(c + 12);  // time and date
    const uint32_t crc = Le32(c + 16);
    const uint32_t packed = Le32(c + 20);
    const uint32_t plain = Le32(c + 24);
    const size_t nameLength = Le16(c + 28);
    const size_t skip = nameLength + Le16(c + 30) + Le16(c + 32);
    const uint32_t local = Le32(c + 42);
    // Keeps at from passing cdEnd, on which the subtraction at the top of the loop relies.
    if (cdEnd - at - kCentralSize < skip) return Fail(error, "the ZIP archive's central directory is malformed");
    const std::string name(reinterpret_cast<const char*>(c + kCentralSize), nameLength);
    // Moved on before the entry is judged, so the continue for an unwanted entry lands on the next
    // one.
    at += kCentralSize + skip;
    if (packed == 0xFFFFFFFF || plain == 0xFFFFFFFF || local == 0xFFFFFFFF) {
      return Fail(error, "the ZIP archive is a ZIP64 archive");
    }
    // Every entry's local header, read or not, agrees with its central directory entry
    // (APPNOTE 4.3.7): name, method, time, the version needed, and the CRC-32 and sizes,
    // which may be zero there when they follow the data in a data descriptor (flag 3).
    if (local > cdOffset || cdOffset - local < kLocalSize || Le32(archive + local) != kLocalSignature) {
      return Fail(error, name + ": its local header is missing");
    }
    const uint8_t* l = archive + local;
    // Taken from the local header itself, as its extra field may have another length than the one
    // in the directory.
    const size_t localSkip = static_cast<size_t>(Le16(l + 26)) + Le16(l + 28);
    if (Le16(l + 26) != nameLength || cdOffset - local - kLocalSize < nameLength ||
        std::string(reinterpret_cast<const char*>(l + kLocalSize), nameLength) != name) {
      return Fail(error, name + ": its local header names another entry");
    }
    const bool descriptor = (Le16(l + 6) & 0x08u) != 0;
    // Zero is excused only with the descriptor flag; any other value that differs is refused even
    // then.
    auto agrees = [descriptor](uint32_t localValue, uint32_t centralValue) {
      return localValue == centralValue || (descriptor && localValue == 0);
    };
    if (Le16(l + 4) > needed || Le16(l + 8) != method || Le32(l + 10) != modified || !agrees(Le32(l + 14), crc) ||
        !agrees(Le32(l + 18), packed) || !agrees(Le32(l + 22), plain)) {
      return Fail(error, name + ": its local header disagrees with the central directory");
    }
    const size_t data = local + kLocalSize + localSkip;
    // The first comparison keeps the subtraction in the second from wrapping. Data must end before
    // the directory begins.
    if (data > cdOffset || packed > cdOffset - data) return Fail(error, name + " is truncated");
    // Recorded before the filter, so entries that nobody asked for take part in the overlap check
    // too.
    spans.push_back({local, data + packed});
    if (wanted && !wanted(name)) continue;
    if ((flags & 1u) != 0) return Fail(error, name + " is encrypted");
    if (method != 0 && method != 8) return Fail(error, name + " is compressed by a method other than deflate");
    // Comes before Inflate, which reserves plain bytes. The limit holds for all wanted entries
    // together, not for each one.
    if (plain > maxBytes || total + plain > maxBytes) return Fail(error, name + " is larger than accepted");
    ZipEntry entry{name, {}};
    if (method == 0) {
      if (packed != plain) return Fail(error, name + ": its sizes differ although it is stored");
      entry.bytes.assign(archive + data, archive + data + plain);
    } else if (!Inflate(archive + data, packed, plain, &entry.bytes)) {
      return Fail(error, name + ": its deflated data is malformed");
    }
    if (Crc32IsoHdlc(entry.bytes.data(), entry.bytes.size()) != crc) return Fail(error, name + ": bad CRC-32");
    total += plain;
    entries->push_back(std::move(entry));
  }
  // No two entries share bytes (one entry's data running over another's header, two
  // directory entries naming one local header).
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // With the spans sorted by start and none of them empty, comparing neighbours is enough. Spans
  // that only touch are accepted; two directory entries with the same local header start at the
  // same place and are refused.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) return Fail(error, "the ZIP archive's entries overlap");
  }
  *result = std::move(read);
  return true;
}

}  // namespace admin
