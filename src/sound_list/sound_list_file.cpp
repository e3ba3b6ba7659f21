#include "sound_list/sound_list_file.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <iterator>
#include <vector>

#include "run/messages.h"
#include "sound_list/run_aborted.h"

namespace {

// As in DOS text files, a 0x1A byte marks the end of the list's text.
constexpr char end_of_text = '\x1A';

// CR counts as white space, so lists with CR LF, LF or CR line ends read alike.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The parser walks the list's bytes from `at` to `end`.
const char* skip_white(const char* at, const char* end) {
  while (at != end && is_white(*at)) ++at;
  return at;
}

// Takes the next run of non-white bytes; empty when only white space is left.
std::string_view take_token(const char*& at, const char* end) {
  const char* start = skip_white(at, end);
  at = start;
  while (at != end && !is_white(*at)) ++at;
  return {start, static_cast<std::size_t>(at - start)};
}

enum class number_read { ok, end_of_list, not_a_number };

// Reads [white] [sign] [white] digits, wrapping modulo 2^32 as the list's writers always did.
// The first byte after the digits is left for the next item.
number_read read_number(const char*& at, const char* end, std::int32_t& value) {
  const char* p = skip_white(at, end);
  at = p;
  if (p == end) return number_read::end_of_list;
  bool negative = *p == '-';
  if (negative || *p == '+') p = skip_white(p + 1, end);
  if (p == end || !is_digit(*p)) return number_read::not_a_number;
  std::uint32_t magnitude = 0;
  for (; p != end && is_digit(*p); ++p) {
    magnitude = magnitude * 10u + static_cast<std::uint32_t>(*p - '0');
  }
  value = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
  at = p;
  return number_read::ok;
}

using keyed_record = std::pair<std::string, sound_record>;

// Registers `records`, which came after the table's last key in the list, in one pass over the
// table: a list in another order (edited by hand, say) would otherwise cost a walk down the tree,
// and its cache misses, for every record. Sorted stably, so that of equal keys the later wins.
void merge_in(sound_table& table, std::vector<keyed_record>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const keyed_record& a, const keyed_record& b) { return a.first < b.first; });
  auto hint = table.begin();
  for (auto& [key, record] : records) {
    while (hint != table.end() && hint->first < key) ++hint;
    hint = table.insert_or_assign(hint, std::move(key), std::move(record));
  }
}

[[noreturn]] void abort_with(std::string_view report) {
  std::cout << report;
  throw run_aborted{};
}

// Reads the three numbers after a record's name. A list cut off after the name leaves the
// missing numbers at 0, but a token that is not a number means the rest cannot be trusted.
void read_record_numbers(const char*& at, const char* end, std::string_view name,
                         std::int32_t (&numbers)[3]) {
  for (std::int32_t& number : numbers) {
    switch (read_number(at, end, number)) {
      case number_read::ok:
        continue;
      case number_read::end_of_list:
        return;
      case number_read::not_a_number: {
        std::string_view found = take_token(at, end);
        abort_with(fill(record_damaged_message, {name, found}));
      }
    }
  }
}

// Writes `number` and a line end at `out`; returns the end of what it wrote.
template <typename integer>
char* put_number(char* out, integer number) {
  out = std::to_chars(out, out + 20, number).ptr;
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

}  // namespace

std::string_view unstorable_name_message(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), is_white)) return skipped_white_space_message;
  if (name.find(end_of_text) != std::string_view::npos) return skipped_end_of_text_message;
  return {};
}

std::int32_t read_sound_list(std::string_view bytes, sound_table& table) {
  std::string_view text = bytes.substr(0, bytes.find(end_of_text));
  const char* at = text.data();
  const char* end = at + text.size();
  std::int32_t header = 0;
  if (read_number(at, end, header) == number_read::not_a_number) {
    abort_with(fill(header_damaged_message));
  }
  std::vector<keyed_record> out_of_order;
  for (std::string_view name = take_token(at, end); !name.empty(); name = take_token(at, end)) {
    std::int32_t numbers[3] = {0, 0, 0};
    read_record_numbers(at, end, name, numbers);
    std::string display_name(name);
    std::string key = make_sound_key(display_name);
    sound_record record{std::move(display_name), numbers[0], numbers[1]};
    if (out_of_order.empty() && (table.empty() || std::prev(table.end())->first <= key)) {
      register_sound(table, std::move(key), std::move(record));
    } else {
      out_of_order.emplace_back(std::move(key), std::move(record));
    }
  }
  merge_in(table, out_of_order);
  return header;
}

std::string format_sound_list(const sound_table& table) {
  std::string out;
  out.reserve(32 + table.size() * 48);
  // Each record's name is followed by its line end and three numbered lines.
  char lines[2 + 3 * 22];
  out.append(lines, put_number(lines, table.size()));
  lines[0] = '\r';
  lines[1] = '\n';
  std::size_t sequence = 2;
  for (const auto& [key, record] : table) {
    out += record.display_name;
    char* line_end = put_number(lines + 2, record.unpacked_size);
    line_end = put_number(line_end, record.file_size);
    out.append(lines, put_number(line_end, sequence));
    sequence += 2;
  }
  return out;
}

loaded_list load_sound_list(sound_table& table, list_purpose purpose,
                            const working_folder_read& read_here) {
  loaded_list loaded;
  open_list& list = loaded.list;
  auto waited = [] { std::cout << fill(waiting_message) << std::flush; };
  if (take_and_read_list(list, sound_list_name, sound_backup_name, waited, purpose, read_here) ==
      list_lock::missing) {
    abort_with(fill(missing_list_message));
  }
  std::cout << fill(reading_message);
  std::int32_t header = read_sound_list(list.bytes, table);
  if (static_cast<std::int64_t>(table.size()) == header) {
    std::cout << fill(list_ok_message);
    return loaded;
  }
  loaded.count_differs = true;
  std::cout << fill(count_differs_message, {std::to_string(table.size()), std::to_string(header)});
  return loaded;
}

bool sound_list_would_change(const sound_table& table, const open_list& list) {
  return list.bytes != format_sound_list(table);
}

std::vector<record_change> changes_of_a_save(const sound_table& table, const open_list& list) {
  // The list loaded without a fault once, so a second read of its bytes prints nothing.
  sound_table listed;
  read_sound_list(list.bytes, listed);
  std::vector<record_change> changes;
  auto was = listed.begin();
  for (const auto& [key, record] : table) {
    while (was != listed.end() && was->first < key) ++was;
    if (was == listed.end() || was->first != key) {
      changes.push_back({std::nullopt, record});
    } else if (was->second.unpacked_size != record.unpacked_size ||
               was->second.file_size != record.file_size) {
      changes.push_back({was->second, record});
    }
  }
  return changes;
}

void save_sound_list(const sound_table& table, open_list& list) {
  // Checked before the backup, so that a list which stays as it is does not overwrite the
  // backup of an earlier one. A run never writes without the lock.
  if (list.state == list_lock::unsupported) abort_with(fill(no_record_locks_message));
  if (!list_can_be_replaced(list)) abort_with(fill(write_failed_message));
  std::string bytes = format_sound_list(table);
  // The backup keeps the list from before its last change: a list that would stay as it is
  // costs it nothing, and no write at all.
  if (bytes == list.bytes) return;
  switch (back_up_and_replace_list(list, sound_backup_name, bytes)) {
    case replacement::done:
      return;
    case replacement::backup_failed:
      abort_with(fill(backup_failed_message));
    case replacement::list_failed:
      abort_with(fill(write_failed_message));
  }
}
