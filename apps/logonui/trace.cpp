#include "apps/logonui/trace.h"

#include <cstdio>

#include "apps/logonui/authority.h"
#include "base/hex.h"
#include "os/pcsc_tap/pcsc_tap.h"

namespace logonui {

namespace {

std::wstring Hex(const uint8_t* p, size_t n) { return WideHexText(p, n, HexCase::kUpper, L" "); }

// Commands whose data and answer carry no secret: SELECT, GET DATA of the reader (UID),
// GET RESPONSE headers, DESFire's select-application and version.
bool Open(const uint8_t* apdu, size_t n) {
  if (n < 4) return false;
  uint8_t cla = apdu[0];
  uint8_t ins = apdu[1];
  if (ins == 0xA4 && cla != 0x90) return true;
  if (cla == 0xFF && ins == 0xCA) return true;
  if (cla == 0x90 && (ins == 0x5A || ins == 0x60)) return true;
  return false;
}

}  // namespace

std::wstring FormatCommand(const uint8_t* apdu, size_t n) {
  if (n <= 5 || Open(apdu, n)) return L"> " + Hex(apdu, n);
  return L"> " + Hex(apdu, 5) + L" <" + std::to_wstring(n - 5) + L" bytes masked>";
}

std::wstring FormatResponse(const uint8_t* command, size_t commandLength, const uint8_t* rsp,
                            size_t n) {
  if (rsp == nullptr) return L"< (no answer)";
  if (n <= 2 || Open(command, commandLength)) return L"< " + Hex(rsp, n);
  return L"< <" + std::to_wstring(n - 2) + L" bytes masked> " + Hex(rsp + n - 2, 2);
}

Tracer::Tracer(bool keep) : keep_(keep) {
  os::tap::SetTransmitObserver([this](const uint8_t* c, size_t cn, const uint8_t* r,
                                      size_t rn, long) {
    ++apdus_;
    if (!keep_) return;
    ReadFile();  // the provider's lines so far come first
    Add(FormatCommand(c, cn));
    Add(FormatResponse(c, cn, r, rn));
  });
}

Tracer::~Tracer() { os::tap::SetTransmitObserver(nullptr); }

void Tracer::Add(std::wstring line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > 200) lines_.pop_front();
}

void Tracer::ReadFile() {
  std::lock_guard<std::mutex> lock(fileMutex_);
  if (followPath_.empty()) return;
  FILE* f = std::fopen(followPath_.c_str(), "rb");
  if (f == nullptr) return;
  if (std::fseek(f, static_cast<long>(followOffset_), SEEK_SET) == 0) {
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
      followOffset_ += static_cast<long long>(got);
      partial_.append(buf, got);
    }
  }
  std::fclose(f);
  size_t nl;
  while ((nl = partial_.find('\n')) != std::string::npos) {
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) Add(L"log: " + FromUtf8(line));
  }
}

void Tracer::Lines(std::vector<std::wstring>* out, size_t max) {
  if (!keep_) return;
  ReadFile();
  std::lock_guard<std::mutex> lock(mutex_);
  size_t start = lines_.size() > max ? lines_.size() - max : 0;
  for (size_t i = start; i < lines_.size(); ++i) out->push_back(lines_[i]);
}

}  // namespace logonui
