// The secrets a test typed or enrolled, looked for in what the system wrote down: the
// diagnostic log, the debugger output, APDU traces. A secret shows there as its own
// characters or as the hex of its bytes (upper or lower case, without or with one or two
// spaces between bytes, as the traces print them); each form is looked for.
#pragma once

#include <string>
#include <vector>

namespace os_test {

inline std::vector<std::string> SecretForms(const std::string& secret) {
  std::vector<std::string> forms = {secret};
  for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
    for (const char* gap : {"", " ", "  "}) {  // vornik's trace: two spaces
      std::string hex;
      for (unsigned char c : secret) {
        if (!hex.empty()) hex += gap;
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0F]);
      }
      forms.push_back(hex);
    }
  }
  return forms;
}

// A wide text as the bytes a search compares: each character's low byte (the log and
// traces are ASCII where a secret could show).
inline std::string Narrowed(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

// The first secret found in text, in any of its forms, with the place it was found in
// ("" when none shows).
inline std::string FirstSecretIn(const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (const std::string& form : SecretForms(secret)) {
      const size_t at = text.find(form);
      if (at == std::string::npos) continue;
      const size_t from = at < 40 ? 0 : at - 40;
      return "\"" + secret + "\" as \"" + form + "\" in: ..." + text.substr(from, form.size() + 80) + "...";
    }
  }
  return "";
}

}  // namespace os_test
