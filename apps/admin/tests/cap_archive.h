// A CAP archive as the Java Card converter writes it, for tests: a manifest, the
// components under <dir> (in the archive in reverse order, not the card's), and a
// Descriptor component that stays off the card. Written with libzip.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/tests/cap_builder.h"

namespace captest {

inline void WriteCap(const std::string& path, const std::vector<Component>& components,
                     const std::string& dir = "com/quorvane/test/javacard/") {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  auto add = [z](const std::string& name, const Bytes& bytes) {
    void* copy = std::malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  };
  const std::string manifest = "Manifest-Version: 1.0\r\n";
  add("META-INF/MANIFEST.MF", Bytes(manifest.begin(), manifest.end()));
  for (auto it = components.rbegin(); it != components.rend(); ++it) add(dir + it->name, it->bytes);
  add(dir + "Descriptor.cap", Wrap(11, Bytes(6, 0x00)));
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace captest
