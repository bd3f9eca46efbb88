// Bitmap resources for platforms without user32/gdi32: modules register .bmp files, and
// LoadBitmapW decodes them into bitmap objects (see os/bitmap.h).
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "os/bitmap.h"

namespace {

constexpr uint32_t kBitmapTag = 0x504D4254;  // "TBMP"

// A program and a shared object that both hold a copy of os/ meet over bitmap handles (the
// logon host deletes what the provider loaded), so a handle carries its own check: the tag
// and its own address.
struct BitmapObject {
  uint32_t tag;
  const void* self;
  LONG width;
  LONG height;
  LONG stride;
  std::vector<BYTE> bits;  // bottom-up rows, stride bytes each
};

struct Resource {
  const BYTE* file;
  size_t size;
};

struct Table {
  std::mutex lock;
  std::map<std::pair<HINSTANCE, WORD>, Resource> bitmaps;
};

Table& Resources() {
  static Table table;
  return table;
}

uint32_t Le32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Decodes an uncompressed 24-bit .bmp file (BITMAPFILEHEADER, then BITMAPINFOHEADER or a
// later header of the same start). False for anything else.
bool Decode(const BYTE* f, size_t n, BitmapObject* out) {
  if (n < 14 + 40 || f[0] != 'B' || f[1] != 'M') return false;
  const uint32_t offBits = Le32(f + 10);
  const uint32_t hdrSize = Le32(f + 14);
  if (hdrSize < 40 || hdrSize > n - 14) return false;
  const int32_t w = static_cast<int32_t>(Le32(f + 18));
  const int32_t h = static_cast<int32_t>(Le32(f + 22));
  if (Le16(f + 26) != 1 || Le16(f + 28) != 24 || Le32(f + 30) != 0 /* BI_RGB */) return false;
  if (w <= 0 || w > 16384 || h == 0 || h > 16384 || h < -16384) return false;
  const LONG rows = h < 0 ? -h : h;
  const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~static_cast<size_t>(3);
  const size_t need = stride * static_cast<size_t>(rows);
  if (offBits < 14 + hdrSize || offBits > n || n - offBits < need) return false;
  out->tag = kBitmapTag;
  out->width = w;
  out->height = rows;
  out->stride = static_cast<LONG>(stride);
  out->bits.resize(need);
  if (h > 0) {
    std::memcpy(out->bits.data(), f + offBits, need);
  } else {  // top-down file: store bottom-up as a device bitmap's rows are read
    for (LONG r = 0; r < rows; ++r)
      std::memcpy(out->bits.data() + static_cast<size_t>(rows - 1 - r) * stride,
                  f + offBits + static_cast<size_t>(r) * stride, stride);
  }
  return true;
}

BitmapObject* Live(HANDLE h) {
  if (h == nullptr || reinterpret_cast<uintptr_t>(h) % alignof(BitmapObject) != 0) return nullptr;
  auto* b = static_cast<BitmapObject*>(h);
  return b->tag == kBitmapTag && b->self == b ? b : nullptr;
}

}  // namespace

namespace os {

void RegisterBitmapResource(HINSTANCE module, WORD id, const BYTE* file, size_t size) {
  Table& t = Resources();
  std::lock_guard<std::mutex> g(t.lock);
  t.bitmaps[{module, id}] = Resource{file, size};
}

HINSTANCE ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return static_cast<HINSTANCE>(info.dli_fbase);
}

}  // namespace os

HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName) {
  if (!IS_INTRESOURCE(lpBitmapName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpBitmapName));
  Resource res{};
  {
    Table& t = Resources();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.bitmaps.find({hInstance, id});
    if (it == t.bitmaps.end()) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
    res = it->second;
  }
  auto* b = new (std::nothrow) BitmapObject{};
  if (b == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!Decode(res.file, res.size, b)) {
    delete b;
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  b->self = b;
  return reinterpret_cast<HBITMAP>(b);
}

int GetObjectW(HANDLE h, int cbBuffer, LPVOID lpvObject) {
  BitmapObject* b = Live(h);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (lpvObject == nullptr) return static_cast<int>(sizeof(BITMAP));
  if (cbBuffer < static_cast<int>(sizeof(BITMAP))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  BITMAP bm{};
  bm.bmType = 0;
  bm.bmWidth = b->width;
  bm.bmHeight = b->height;
  bm.bmWidthBytes = b->stride;
  bm.bmPlanes = 1;
  bm.bmBitsPixel = 24;
  bm.bmBits = b->bits.data();
  std::memcpy(lpvObject, &bm, sizeof bm);
  return static_cast<int>(sizeof(BITMAP));
}

BOOL DeleteObject(HGDIOBJ ho) {
  BitmapObject* b = Live(ho);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  b->tag = 0;
  b->self = nullptr;
  delete b;
  return TRUE;
}
