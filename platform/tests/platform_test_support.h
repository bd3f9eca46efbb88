// Shared fixture of the platform tests: a system root of the test's own (log file, HKLM
// hive, application hives), the hive registry and the key-file data protection installed
// for the process, the log switch on, and the log read back as lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "os/protect.h"
#include "os/registry.h"
#include "os/tests/test_support.h"
#include "platform/log.h"

namespace platform_test {

class PlatformEnv {
 public:
  explicit PlatformEnv(std::chrono::milliseconds lockTimeout = std::chrono::milliseconds(5000))
      : PlatformEnv(os::HiveRegistryOptions{"", lockTimeout}) {}
  // A registry with these options (the system root is the environment's own).
  explicit PlatformEnv(os::HiveRegistryOptions options)
      : tmp_("platform"),
        root_("VORNIK_SYSTEM_ROOT", tmp_.path().c_str()),
        registry_(os::MakeHiveRegistry(WithRoot(options, tmp_.path().string()))),
        protection_((tmp_.path() / "protect").string(), static_cast<uint32_t>(::geteuid())) {
    previousRegistry_ = os::SetRegistry(registry_.get());
    previousProtection_ = os::SetProtection(&protection_);
    vornik::SetLogSwitch(true);
  }
  ~PlatformEnv() {
    vornik::SetLogSwitch(false);
    os::SetProtection(previousProtection_);
    os::SetRegistry(previousRegistry_);
  }
  PlatformEnv(const PlatformEnv&) = delete;
  PlatformEnv& operator=(const PlatformEnv&) = delete;

  const std::filesystem::path& Root() const { return tmp_.path(); }
  os::RegistryApi& Registry() { return *registry_; }

  std::string LogText() const {
    std::ifstream in(Root() / "outfile.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The texts of the entries so far (the part after the time prefix).
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = LogText();
    size_t pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) {
      ++pos;
      const size_t end = text.find('\n', pos);
      std::string entry = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      const size_t sep = entry.find(" : ");
      lines.push_back(sep == std::string::npos ? entry : entry.substr(sep + 3));
    }
    return lines;
  }
  void ClearLog() const { std::filesystem::remove(Root() / "outfile.txt"); }

  // Writes one value into HKLM\key (created when missing).
  void SetValue(const wchar_t* key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, registry_->RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                                                        KEY_ALL_ACCESS, nullptr, &h, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, registry_->RegSetValueExW(h, name, 0, type, data.data(),
                                                       static_cast<DWORD>(data.size())));
    registry_->RegCloseKey(h);
  }
  // The stored bytes of HKLM\key\name; false when missing.
  bool GetValue(const wchar_t* key, const wchar_t* name, std::vector<BYTE>& data, DWORD* type = nullptr) {
    HKEY h = nullptr;
    if (registry_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LSTATUS rc = registry_->RegQueryValueExW(h, name, nullptr, type, nullptr, &size);
    data.assign(size, 0);
    if (rc == ERROR_SUCCESS) rc = registry_->RegQueryValueExW(h, name, nullptr, type, data.data(), &size);
    registry_->RegCloseKey(h);
    return rc == ERROR_SUCCESS;
  }

 private:
  static os::HiveRegistryOptions WithRoot(os::HiveRegistryOptions options, std::string root) {
    options.systemRoot = std::move(root);
    return options;
  }

  os_test::TempDir tmp_;
  os_test::ScopedEnv root_;
  std::unique_ptr<os::RegistryApi> registry_;
  os::KeyFileProtection protection_;
  os::RegistryApi* previousRegistry_ = nullptr;
  os::DataProtection* previousProtection_ = nullptr;
};

inline std::vector<BYTE> B(std::initializer_list<int> bytes) {
  std::vector<BYTE> out;
  for (int b : bytes) out.push_back(static_cast<BYTE>(b));
  return out;
}

}  // namespace platform_test
