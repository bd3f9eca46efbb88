// A CAP file as the Java Card converter writes it (a ZIP archive with one component file
// per component under <package path>/javacard/), read with libzip (apps/admin/zip_reader.h
// on Windows), every entry's CRC-32 checked, and the load file that
// GlobalPlatform's LOAD carries: tag C4 with the components in the order of the
// GlobalPlatform Card v2.2 (11.6.2.3: Header, Directory, Import, Applet,
// Class, Method, Static Field, Export, Constant Pool, Reference Location; the Descriptor
// and Debug components stay off the card).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace admin {

using Bytes = std::vector<uint8_t>;

struct CapFile {
  Bytes packageAid;
  Bytes packageVersion;          // major, minor
  std::vector<Bytes> appletAids; // the Applet component's applets, in order
  Bytes loadFile;                // C4, length, components
};

// Largest CAP component and CAP archive accepted (no card holds more).
inline constexpr size_t kMaxCapBytes = 1 << 20;
// Largest CAP archive read whole (Descriptor and Debug components included).
inline constexpr size_t kMaxCapArchiveBytes = 16 * kMaxCapBytes;

// Reads path; false with a one-line reason when it is not a CAP file of one package with
// well-formed Header and (if present) Applet components.
bool ReadCapFile(const std::string& path, CapFile* cap, std::string* error);

// The same with one ZIP reader: libzip (the Linux build's) or the own one of
// apps/admin/zip_reader.h (vornik-admin.exe's; built everywhere). Both accept the same
// archives and give the same load file.
enum class ZipReader { kOwn, kLibzip };
bool ReadCapFile(const std::string& path, ZipReader reader, CapFile* cap, std::string* error);

// The same from the component files' names and contents (as they stand in the archive).
struct CapEntry {
  std::string name;
  Bytes bytes;
};
bool BuildCapFile(const std::vector<CapEntry>& entries, CapFile* cap, std::string* error);

}  // namespace admin
