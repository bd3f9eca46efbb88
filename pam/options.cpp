#include "pam/options.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace vornik::pam {

ModuleOptions ParseOptions(int argc, const char** argv, std::vector<std::string>* problems) {
  ModuleOptions o;
  for (int i = 0; i < argc; ++i) {
    if (argv == nullptr || argv[i] == nullptr) continue;
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string_view* out) {
      if (a.size() <= name.size() || a.substr(0, name.size()) != name) return false;
      *out = a.substr(name.size());
      return true;
    };
    std::string_view v;
    if (a == "debug") {
      o.debug = true;
    } else if (a == "try_first_pass") {
      o.tryFirstPass = true;
    } else if (a == "use_first_pass") {
      o.useFirstPass = true;
    } else if (a == "hex") {
      o.hexPin = true;
    } else if (a == "wait_reader") {
      o.waitReader = true;
    } else if (a == "allow_remote") {
      o.allowRemote = true;
    } else if (a == "forget_password") {
      o.forgetPassword = true;
    } else if (value("reader=", &v)) {
      o.reader.assign(v);
    } else if (value("domain=", &v)) {
      o.domain.assign(v);
    } else if (value("timeout=", &v)) {
      int seconds = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), seconds);
      // More digits than an int holds: longer than the longest wait, so cut like the rest.
      if (r.ec == std::errc::result_out_of_range && r.ptr == v.data() + v.size() && v[0] != '-') {
        o.timeoutSeconds = kMaxTimeoutSeconds;
      } else if (r.ec != std::errc() || r.ptr != v.data() + v.size() || seconds < 0) {
        if (problems) problems->push_back("timeout= needs a number of seconds, not \"" + std::string(v) + "\"");
      } else {
        o.timeoutSeconds = seconds > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : seconds;
      }
    } else if (problems) {
      problems->push_back("unknown option \"" + std::string(a) + "\"");
    }
  }
  return o;
}

}  // namespace vornik::pam
