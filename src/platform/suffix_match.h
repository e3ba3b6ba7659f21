// Name matching shared by the platform implementations.
#pragma once

#include <string_view>

/// True when `name` ends in `suffix`, comparing the letters A to Z without regard to case.
inline bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lower(name[i]) != lower(suffix[i])) return false;
  }
  return true;
}
