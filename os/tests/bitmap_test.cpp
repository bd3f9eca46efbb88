/*
 * Builds small .bmp files in memory, registers them under resource numbers of the test's own
 * module and checks what loading them gives. MakeBmp writes each pixel's position into its colour,
 * so a test can tell which row landed where. The file vectors are static so that the pointers
 * given to RegisterBitmapResource stay valid after a test ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/bitmap.h"

namespace {

// A .bmp file of w x h pixels, 24 bits, every pixel (b, g, r) = (x, y, 7).
std::vector<BYTE> MakeBmp(int w, int h, WORD bpp = 24, bool topDown = false) {
  // Rows are padded to a multiple of 4 bytes: width 5 gives 15, rounded up to 16; width 2 gives 6,
  // rounded up to 8. Three bytes a pixel are used whatever bpp says.
  const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
  // 54 is the 14-byte file header plus the 40-byte info header. Fields not set below stay 0.
  std::vector<BYTE> f(54 + stride * h, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<uint32_t>(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  // A negative height marks rows stored from the top down.
  put32(22, static_cast<uint32_t>(topDown ? -h : h));
  f[26] = 1;
  f[28] = static_cast<BYTE>(bpp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      BYTE* p = &f[54 + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3];
      p[0] = static_cast<BYTE>(x);
      p[1] = static_cast<BYTE>(y);
      p[2] = 7;
    }
  return f;
}

HINSTANCE Module() { return os::ModuleOfAddress(reinterpret_cast<const void*>(&MakeBmp)); }

TEST(Bitmap, RegisteredBitmapLoadsWithItsSizeAndRows) {
  static const std::vector<BYTE> file = MakeBmp(5, 3);
  ASSERT_NE(Module(), nullptr);
  os::RegisterBitmapResource(Module(), 501, file.data(), file.size());
  HBITMAP b = LoadBitmapW(Module(), MAKEINTRESOURCEW(501));
  ASSERT_NE(b, nullptr);
  BITMAP bm{};
  EXPECT_EQ(GetObjectW(b, 0, nullptr), static_cast<int>(sizeof bm));
  ASSERT_EQ(GetObjectW(b, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 5);
  EXPECT_EQ(bm.bmHeight, 3);
  EXPECT_EQ(bm.bmBitsPixel, 24);
  EXPECT_EQ(bm.bmWidthBytes, 16);
  // The file is already bottom-up, so the rows must match byte for byte, padding included.
  EXPECT_EQ(std::memcmp(bm.bmBits, file.data() + 54, 16 * 3), 0);
  EXPECT_TRUE(DeleteObject(b));
}

TEST(Bitmap, TopDownFileIsStoredBottomUp) {
  static const std::vector<BYTE> file = MakeBmp(2, 2, 24, true);
  os::RegisterBitmapResource(Module(), 502, file.data(), file.size());
  HBITMAP b = LoadBitmapW(Module(), MAKEINTRESOURCEW(502));
  ASSERT_NE(b, nullptr);
  BITMAP bm{};
  ASSERT_NE(GetObjectW(b, sizeof bm, &bm), 0);
  EXPECT_EQ(bm.bmHeight, 2);
  // The file's first row (y = 0) is the top row: stored last.
  EXPECT_EQ(static_cast<BYTE*>(bm.bmBits)[8 + 1], 0);
  // Offset 1 is the green byte of the first stored row, which must be the file's second row, y =
  // 1.
  EXPECT_EQ(static_cast<BYTE*>(bm.bmBits)[1], 1);
  EXPECT_TRUE(DeleteObject(b));
}

TEST(Bitmap, RefusesUnknownDamagedAndOtherFiles) {
  // Only the header claims 8 bits; the pixel data is still 24-bit.
  static std::vector<BYTE> bpp8 = MakeBmp(4, 4, 8);
  static std::vector<BYTE> truncated = [] {
    auto f = MakeBmp(4, 4);
    f.resize(f.size() - 1);
    return f;
  }();
  static std::vector<BYTE> notBmp(80, 0x41);
  static std::vector<BYTE> hugeHeader = [] {
    auto f = MakeBmp(4, 4);
    // The info header's size changes from 40 to 65535, far beyond the 102-byte file.
    f[14] = 0xFF;
    f[15] = 0xFF;
    return f;
  }();
  struct Case {
    WORD id;
    const std::vector<BYTE>* file;
  } cases[] = {{510, &bpp8}, {511, &truncated}, {512, &notBmp}, {513, &hugeHeader}};
  for (const Case& c : cases) {
    os::RegisterBitmapResource(Module(), c.id, c.file->data(), c.file->size());
    // Cleared so that the previous case's error cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(LoadBitmapW(Module(), MAKEINTRESOURCEW(c.id)), nullptr) << c.id;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << c.id;
  }
  EXPECT_EQ(LoadBitmapW(Module(), MAKEINTRESOURCEW(599)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(501)), nullptr);
  EXPECT_FALSE(DeleteObject(nullptr));
  EXPECT_EQ(GetObjectW(nullptr, sizeof(BITMAP), nullptr), 0);
}

}  // namespace
