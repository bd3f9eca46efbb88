// The --trace lines under the tile: every APDU the provider exchanges (as the PC/SC tap
// sees it; command data and answers masked except for commands that carry no secret) and
// the provider's diagnostic log as it reaches the debugger output.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace logonui {

// One APDU line: "> 00 A4 08 00 04 50 00 50 01" / "> 00 20 00 01 08 <8 bytes masked>",
// "< 90 00" / "< <240 bytes masked> 90 00".
std::wstring FormatCommand(const uint8_t* apdu, size_t length);
std::wstring FormatResponse(const uint8_t* command, size_t commandLength, const uint8_t* rsp,
                            size_t length);

class Tracer {
 public:
  // Starts counting and (when keep is set) keeping lines; installs the PC/SC observer.
  explicit Tracer(bool keep);
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // The debugger-output file whose new lines are shown (the provider's log).
  void FollowFile(const std::string& path) { followPath_ = path; }
  // The last lines (at most max).
  void Lines(std::vector<std::wstring>* out, size_t max = 14);
  uint64_t Apdus() const { return apdus_; }
  void ResetCount() { apdus_ = 0; }

 private:
  void Add(std::wstring line);
  void ReadFile();

  bool keep_;
  std::atomic<uint64_t> apdus_{0};
  std::mutex mutex_;
  std::deque<std::wstring> lines_;
  std::mutex fileMutex_;
  std::string followPath_;
  long long followOffset_ = 0;
  std::string partial_;
};

}  // namespace logonui
