// The in-memory sound list: one record per sound, keyed by its upper-cased file name.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>

struct sound_record {
  std::string display_name;  // the file name in the letter case it was last seen in
  std::int32_t unpacked_size = 0;
  std::int32_t file_size = 0;

  bool operator==(const sound_record&) const = default;
};

/// Keys compare as unsigned bytes, shorter first when one begins the other: std::string's
/// order, because char_traits<char> compares as unsigned char. A run's table takes its nodes
/// from a buffer of its own (a list may hold a million records); any other from the heap.
using sound_table = std::pmr::map<std::string, sound_record>;

/// The byte `c` as a key holds it: a to z upper-cased, every other byte as it is (the "C"
/// locale's upper-casing, whatever the system's locale; bytes 0x80 to 0xFF, letters in some code
/// pages, stay).
constexpr char key_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Eight bytes of the key of `name` from byte `from` on, the missing ones as 0, as a number
/// that orders as they do: where two keys' numbers differ, so do the keys, in the same order.
inline std::uint64_t key_bytes(std::string_view name, std::size_t from) {
  std::uint64_t bytes = 0;
  for (std::size_t i = from; i < from + 8; ++i) {
    bytes = bytes << 8 | (i < name.size() ? static_cast<unsigned char>(key_char(name[i])) : 0u);
  }
  return bytes;
}

/// Returns `name` with a to z upper-cased; no other byte changes.
std::string make_sound_key(std::string name);

/// Adds `key` if it is absent, then replaces its whole record with `record`.
void register_sound(sound_table& table, std::string key, sound_record record);

/// Where records that come in key order go into a table, so that none costs a walk down the
/// tree: start it at the table's begin() and end().
struct ordered_insertion {
  sound_table::iterator next;  // the first record whose key is not below the last one's
  sound_table::iterator last;  // the record registered last, or the table's end
};

/// register_sound for keys that come in order, equal ones one after another (the later wins),
/// from `at` on.
void register_in_order(sound_table& table, ordered_insertion& at, std::string key,
                       sound_record record);
