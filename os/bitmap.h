// Bitmap resources of a module: LoadBitmapW, GetObjectW and DeleteObject in Windows' shapes,
// and a way to name the module that holds a given address.
//
// On Windows these are user32/gdi32's own and the bitmaps are resources that windres put
// into the DLL. Here a module registers its bitmaps as the bytes of .bmp files
// (RegisterBitmapResource, done by a static constructor of the module's resource unit);
// LoadBitmapW decodes the registered file into a bitmap object:
//   - a module handle is the load address of the shared object or program
//     (os::ModuleOfAddress), as an HINSTANCE is on Windows;
//   - only uncompressed 24-bit bitmaps (BI_RGB, bottom-up or top-down) are accepted; an
//     unknown module or id gives null with ERROR_RESOURCE_NAME_NOT_FOUND (1814), a damaged
//     or other file null with ERROR_INVALID_DATA;
//   - a bitmap object carries a tag and its own address, which DeleteObject and GetObjectW
//     check, so that a program and a shared object with their own copies of os/ can pass
//     bitmaps between them (the logon host deletes what the provider loaded); a null or
//     misaligned handle, or one without the tag, is refused (FALSE / 0). Pass only handles that
//     LoadBitmapW returned.
#pragma once

#include "base/wintypes.h"

#ifndef _WIN32

#include <cstddef>

typedef struct HBITMAP__* HBITMAP;
typedef void* HGDIOBJ;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};
typedef BITMAP* PBITMAP;
typedef BITMAP* LPBITMAP;

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)
#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

// lpBitmapName is an integer resource (MAKEINTRESOURCEW); names given as strings are not
// supported here (null, ERROR_RESOURCE_NAME_NOT_FOUND).
HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);
// For a bitmap: fills a BITMAP (cbBuffer >= sizeof(BITMAP)) and returns its size; with
// lpvObject null returns sizeof(BITMAP). 0 for anything else. bmBits points at the rows
// (bottom-up, each padded to 4 bytes, blue-green-red), valid until DeleteObject.
int GetObjectW(HANDLE h, int cbBuffer, LPVOID lpvObject);
BOOL DeleteObject(HGDIOBJ ho);

namespace os {

// Registers the .bmp file bytes (kept by reference; they must outlive the module) as bitmap
// resource id of module. A second registration of the same pair replaces the first.
void RegisterBitmapResource(HINSTANCE module, WORD id, const BYTE* file, size_t size);

}  // namespace os

#endif  // !_WIN32

namespace os {

// The module (DLL, shared object or program) whose code or data holds address; null when
// none does. Windows: GetModuleHandleExW(FROM_ADDRESS | UNCHANGED_REFCOUNT).
HINSTANCE ModuleOfAddress(const void* address);

}  // namespace os
