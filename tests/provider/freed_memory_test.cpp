// The freed-block scan of tests/provider/freed_memory.h: the hooks that see the blocks, and
// a test of the scan itself. Nothing here allocates while a block is scanned.
#include "tests/provider/freed_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "os/com.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORNIK_FREE_HOOK 1
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
void __sanitizer_print_stack_trace();
}
#endif

namespace host {
namespace {

constexpr int kMaxSecrets = 8;
constexpr size_t kMaxChars = 64;

struct Secret {
  wchar_t wide[kMaxChars];
  unsigned char utf16[2 * kMaxChars];
  char ansi[kMaxChars];
  size_t chars;
  bool ansiToo;
};

Secret g_secrets[kMaxSecrets];
std::atomic<int> g_count{0};
std::atomic<bool> g_active{false};
std::atomic<int> g_scanners{0};  // scans in progress (the secrets are only changed at none)
std::atomic<bool> g_printStack{true};
std::atomic<int> g_hits{0};
std::atomic<int> g_first{-1};  // index * 3 + form (0 wide, 1 UTF-16LE, 2 ANSI)
thread_local bool t_scanning = false;

bool Contains(const void* block, size_t size, const void* needle, size_t n) {
  return n != 0 && size >= n && memmem(block, size, needle, n) != nullptr;
}

void Scan(const void* block, size_t size) {
  if (block == nullptr || size == 0 || t_scanning) return;
  g_scanners.fetch_add(1);
  if (!g_active.load()) {
    g_scanners.fetch_sub(1);
    return;
  }
  t_scanning = true;
  const int count = g_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    const Secret& s = g_secrets[i];
    int form = -1;
    if (Contains(block, size, s.wide, s.chars * sizeof(wchar_t))) {
      form = 0;
    } else if (Contains(block, size, s.utf16, 2 * s.chars)) {
      form = 1;
    } else if (s.ansiToo && Contains(block, size, s.ansi, s.chars)) {
      form = 2;
    }
    if (form < 0) continue;
    int none = -1;
    if (g_first.compare_exchange_strong(none, i * 3 + form)) {
#ifdef VORNIK_FREE_HOOK
      if (g_printStack) __sanitizer_print_stack_trace();
#endif
    }
    g_hits.fetch_add(1);
    break;
  }
  t_scanning = false;
  g_scanners.fetch_sub(1);
}

// Until no other thread is looking at the secrets.
void WaitForScans() {
  while (g_scanners.load() != 0) std::this_thread::yield();
}

void ScanTaskBlock(const void* block, size_t size) {
#ifndef VORNIK_FREE_HOOK
  Scan(block, size);
#else
  (void)block;
  (void)size;  // the free hook sees it
#endif
}

#ifdef VORNIK_FREE_HOOK
void MallocHook(const volatile void*, size_t) {}
void FreeHook(const volatile void* p) {
  if (p == nullptr || !g_active.load(std::memory_order_relaxed)) return;
  Scan(const_cast<const void*>(p), __sanitizer_get_allocated_size(p));
}
const int g_installed = __sanitizer_install_malloc_and_free_hooks(&MallocHook, &FreeHook);
#endif

}  // namespace

FreedSecretWatch::FreedSecretWatch(std::initializer_list<WatchedSecret> secrets, bool printStack) {
  g_active = false;
  WaitForScans();
  g_printStack = printStack;
  int n = 0;
  for (const WatchedSecret& w : secrets) {
    if (n == kMaxSecrets) break;
    Secret& s = g_secrets[n++];
    s = Secret{};
    s.chars = std::min(std::wcslen(w.text), kMaxChars);
    std::wmemcpy(s.wide, w.text, s.chars);
    for (size_t k = 0; k < s.chars; ++k) {
      s.utf16[2 * k] = static_cast<unsigned char>(w.text[k] & 0xFF);
      s.utf16[2 * k + 1] = static_cast<unsigned char>((w.text[k] >> 8) & 0xFF);
      s.ansi[k] = static_cast<char>(w.text[k]);
    }
    s.ansiToo = w.ansiToo;
  }
  g_count = n;
  g_hits = 0;
  g_first = -1;
  os::SetTaskFreeObserver(&ScanTaskBlock);
  g_active = true;
}

FreedSecretWatch::~FreedSecretWatch() {
  g_active = false;
  os::SetTaskFreeObserver(nullptr);
  WaitForScans();
  g_count = 0;
}

int FreedSecretWatch::Hits() const { return g_hits; }

std::string FreedSecretWatch::FirstHit() const {
  const int first = g_first;
  if (first < 0) return "";
  static const char* const kForms[] = {"wide", "UTF-16LE", "ANSI"};
  const Secret& s = g_secrets[first / 3];
  return std::string(s.ansi, s.chars) + " (" + kForms[first % 3] + ")";
}

namespace {

// The scan itself: a secret in a block that a container frees is seen, in every form.
TEST(FreedSecretWatch, SeesSecretsInFreedBlocks) {
  {
    FreedSecretWatch watch({{L"K1ppenberg-77", true}}, false);
    {
      std::wstring grown(L"K1ppenberg-77");
      grown.append(40, L'x');  // the first block goes, then the grown one
    }
    { std::string narrow("prefix K1ppenberg-77 suffix of some length"); }
    auto utf16 = std::make_unique<unsigned char[]>(64);
    const char16_t text[] = u"K1ppenberg-77";
    std::memcpy(utf16.get(), text, sizeof text);
    utf16.reset();
    EXPECT_EQ(watch.Hits(), 4);
    EXPECT_EQ(watch.FirstHit(), "K1ppenberg-77 (wide)");
  }
  {
    FreedSecretWatch watch({{L"24681357", false}}, false);
    { std::string pinBytes("24681357 as an emulated card keeps it"); }
    EXPECT_EQ(watch.Hits(), 0) << "no ANSI look-up for this one";
  }
}

}  // namespace
}  // namespace host

#ifndef VORNIK_FREE_HOOK
// Every form of operator delete of this program scans the block before it goes. The
// matching operator new forms are the library's (they allocate with malloc), so GCC's
// new/delete pairing check (-Wmismatched-new-delete, seen at -O3) does not apply here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p != nullptr) host::Scan(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
#endif
