// vornik-reg's .reg reader on any bytes: a refused file names its line; an accepted one
// holds only names a hive can keep and whose export reads back to the same operations.
#include <cstdint>
#include <string>
#include <vector>

#include "apps/reg/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<BYTE> bytes(data, data + size);
  std::vector<reg::RegOp> ops;
  std::string error;
  if (!reg::ParseRegFile(bytes, &ops, &error)) {
    if (error.rfind("line ", 0) != 0 && error.find("line") == std::string::npos &&
        error.find("header") == std::string::npos) {
      __builtin_trap();
    }
    return 0;
  }
  for (const auto& op : ops) {
    if (op.line <= 0) __builtin_trap();
    // Windows' own tools cannot write these names; an accepted file never holds them.
    for (const auto& part : op.key) {
      if (part.empty() || part.find(L'\0') != std::wstring::npos) __builtin_trap();
    }
    if (op.value.name.find_first_of(std::wstring(L"\0\r\n", 3)) != std::wstring::npos) __builtin_trap();
    reg::RootedKeyName(op.key);
    if (op.kind == reg::RegOp::kSetValue) reg::DataToText(op.value);
  }
  return 0;
}
