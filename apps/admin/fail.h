// The tool's way of refusing: the reason into *error (when asked for), false returned.
#pragma once

#include <string>

namespace admin {

inline bool Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace admin
