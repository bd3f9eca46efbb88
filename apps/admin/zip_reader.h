// A small reader of ZIP archives (PKWARE's APPNOTE: the end of central directory record,
// the central directory, each entry's local header) with stored and deflated entries
// (RFC 1951), each checked against its CRC-32. Every entry's local header must agree with
// its central directory entry, and no two entries may share bytes. Enough for CAP files
// where no libzip is at hand; no ZIP64, no encryption, no archives split over disks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace admin {

struct ZipEntry {
  std::string name;
  std::vector<uint8_t> bytes;
};

// The entries of archive whose names wanted accepts (all of them when it is empty), in the
// central directory's order, with their contents. False with a one-line reason when the
// archive is malformed, uses what this reader does not read, or when the accepted entries
// hold more than maxBytes together (entries then stays empty).
bool ReadZip(const uint8_t* archive, size_t size, const std::function<bool(const std::string&)>& wanted,
             size_t maxBytes, std::vector<ZipEntry>* entries, std::string* error);

// RFC 1951: inflates the raw deflate stream in into exactly expected bytes; false when the
// stream is malformed, ends early or does not give expected bytes.
bool Inflate(const uint8_t* in, size_t size, size_t expected, std::vector<uint8_t>* out);

}  // namespace admin
