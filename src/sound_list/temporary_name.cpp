/*
 * Builds and recognises temporary names of one shape, target name, marker, then six ASCII letters
 * or digits, so the test accepts whatever the builder makes.
 */
#include "sound_list/temporary_name.h"

#include <algorithm>

namespace {

constexpr std::size_t temporary_letters = 6;

bool is_letter_or_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Case counts and the tail must fit exactly: sndlist.lst.velloth-Ab3xY9 matches for sndlist.lst, a
// seventh letter fails.
bool is_temporary_for(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(temporary_marker)) return false;
  entry.remove_prefix(temporary_marker.size());
  return entry.size() == temporary_letters &&
         std::all_of(entry.begin(), entry.end(), is_letter_or_digit);
}

std::string temporary_name_for(std::string_view name, std::uint64_t& state, std::uint64_t noise) {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  state = state * 6364136223846793005ull + noise + 1442695040888963407ull;
  std::string result(name);
  result += temporary_marker;
  // The low bits of a generator modulo 2^64 repeat soonest, so 16 are dropped; six base-62 digits
  // need only 36 of the 48 left.
  std::uint64_t bits = state >> 16;
  for (std::size_t i = 0; i < temporary_letters; ++i, bits /= 62) result += letters[bits % 62];
  return result;
}
