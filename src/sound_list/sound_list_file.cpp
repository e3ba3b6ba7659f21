#include "sound_list/sound_list_file.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "sound_list/run_aborted.h"
#include "sound_list/worker_threads.h"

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

// A record that came out of key order: the first sixteen bytes of its key, as two numbers that
// order as the bytes do, where its name starts in the list's text, which is also the order the
// records were read in, and its sizes. Its name is taken again from there when it is registered.
struct sort_entry {
  std::uint64_t high;
  std::uint64_t low;
  std::size_t name_at;
  std::int32_t unpacked_size;
  std::int32_t file_size;
};

sort_entry sort_entry_of(std::string_view name, const char* text,
                         const std::int32_t (&numbers)[3]) {
  return {key_bytes(name, 0), key_bytes(name, 8), static_cast<std::size_t>(name.data() - text),
          numbers[0], numbers[1]};
}

// Compares the keys of the names that start at `a` and `b`, each ending at white space or at
// `end`, as their strings would compare, without making them.
int compare_keys_at(const char* a, const char* b, const char* end) {
  for (;; ++a, ++b) {
    bool a_ended = a == end || is_white(*a);
    bool b_ended = b == end || is_white(*b);
    if (a_ended || b_ended) return a_ended == b_ended ? 0 : (a_ended ? -1 : 1);
    auto x = static_cast<unsigned char>(key_char(*a));
    auto y = static_cast<unsigned char>(key_char(*b));
    if (x != y) return x < y ? -1 : 1;
  }
}

// Runs `work` on a thread of `workers`, or here where no thread can be had.
void on_a_thread(std::vector<std::thread>& workers, const std::function<void()>& work) {
  try {
    workers.emplace_back(work);
  } catch (const std::system_error&) {
    work();
  }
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
        throw run_aborted{failure::record_damaged, std::string(name), std::string(found)};
      }
    }
  }
}

// Registers the record of `entry`, from the list whose text runs from `text` to `end`. Its
// strings are made once, for the table.
void register_listed(sound_table& table, ordered_insertion& place, const sort_entry& entry,
                     const char* text, const char* end) {
  const char* at = text + entry.name_at;
  std::string display_name(take_token(at, end));
  std::string key = make_sound_key(display_name);
  register_in_order(table, place, std::move(key),
                    {std::move(display_name), entry.unpacked_size, entry.file_size});
}

// Reads the records whose names start from `at` on and before `stop` into `entries`, as a read
// of the whole list from its start would; returns where the next record's name starts, or `end`.
const char* read_records(const char* at, const char* stop, const char* end, const char* text,
                         std::vector<sort_entry>& entries) {
  for (at = skip_white(at, end); at != end && at < stop; at = skip_white(at, end)) {
    std::string_view name = take_token(at, end);
    std::int32_t numbers[3] = {0, 0, 0};
    read_record_numbers(at, end, name, numbers);
    entries.push_back(sort_entry_of(name, text, numbers));
  }
  return at;
}

// Room for the records in `share` of a list's `size` bytes: their part of the `header`'s count,
// and no more than the bytes could hold (a record takes at least eight), so that the entries are
// not copied again and again as they grow.
std::size_t room_for_records(std::int32_t header, std::size_t share, std::size_t size) {
  std::size_t room = share / 8 + 1;
  if (header <= 0 || size == 0) return room;
  auto expected = static_cast<std::size_t>(static_cast<double>(header) *
                                           static_cast<double>(share) / static_cast<double>(size));
  return std::min(room, expected + expected / 8 + 64);
}

// Below this many bytes a part of the list's text is not worth a thread of its own.
constexpr std::size_t smallest_part = 1024 * 1024;

// A part of a long list's text, read and sorted on a thread of its own: the records whose names
// start from `start`, a guess at where one does, up to the next part's start.
struct list_part {
  const char* start;
  const char* next = nullptr;  // where the record after its last starts; null where it failed
  std::vector<sort_entry> entries;
};

bool is_number_token(std::string_view token) {
  if (!token.empty() && (token[0] == '-' || token[0] == '+')) token.remove_prefix(1);
  return !token.empty() && std::all_of(token.begin(), token.end(), is_digit);
}

// Where a record likely starts at or after `at`: a token that is no number, after white space
// and followed by three numbers, as the lists that programs write have it; `end` if none is found
// soon. A wrong guess costs time only: the read checks it.
const char* record_start_after(const char* at, const char* end) {
  while (at != end && !is_white(*at)) ++at;
  for (int tries = 0; tries < 64 && at != end; ++tries) {
    const char* start = skip_white(at, end);
    const char* after = start;
    bool fits = !is_number_token(take_token(after, end));
    for (int i = 0; fits && i < 3; ++i) fits = is_number_token(take_token(after, end));
    if (fits) return start;
    at = start;
    take_token(at, end);
  }
  return end;
}

// Splits the text from `at` to `end` into up to `parts` parts that start where records likely do.
std::vector<list_part> split_list(const char* at, const char* end, std::size_t parts) {
  std::vector<list_part> split{{at}};
  auto size = static_cast<std::size_t>(end - at);
  for (std::size_t i = 1; i < parts; ++i) {
    const char* start = record_start_after(at + size * i / parts, end);
    if (start != end && start > split.back().start) split.push_back({start});
  }
  return split;
}

// A list that a run wrote is in key order already, and a look costs less than a sort.
template <typename compare>
void sort_unless_sorted(std::vector<sort_entry>& entries, compare less) {
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::sort(entries.begin(), entries.end(), less);
  }
}

// Reads a long list's records, a part of the text on each thread, and sorts each part's by
// `less`. Each part is checked against the one before it: it counts only where that one's last
// record ends just before it starts, and where it does not, or it met a damaged record, the rest
// is read here, one record after another, so that the records and the first damage found are
// what a read from the start would find. Returns each sorted part's entries.
template <typename compare>
std::vector<std::vector<sort_entry>> read_in_parts(const char* at, const char* end,
                                                   const char* text, std::int32_t header,
                                                   std::size_t parts, compare less) {
  std::vector<list_part> split = split_list(at, end, parts);
  auto read_part = [&](std::size_t i) {
    list_part& part = split[i];
    const char* stop = i + 1 < split.size() ? split[i + 1].start : end;
    auto share = static_cast<std::size_t>(stop - part.start);
    try {
      part.entries.reserve(room_for_records(header, share, static_cast<std::size_t>(end - at)));
      part.next = read_records(part.start, stop, end, text, part.entries);
      sort_unless_sorted(part.entries, less);
    } catch (...) {
      part.next = nullptr;  // read again here, where a failure is reported
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < split.size(); ++i) on_a_thread(workers, [&, i] { read_part(i); });
  read_part(0);
  join_all(workers);
  std::vector<std::vector<sort_entry>> sorted;
  const char* next = at;
  for (std::size_t i = 0; i < split.size(); ++i) {
    list_part& part = split[i];
    if (part.start != next || part.next == nullptr) {
      split.resize(i);  // the parts from here on are read again below; their entries go first
      std::vector<sort_entry>& rest = sorted.emplace_back();
      rest.reserve(room_for_records(header, static_cast<std::size_t>(end - next),
                                    static_cast<std::size_t>(end - at)));
      read_records(next, end, end, text, rest);
      sort_unless_sorted(rest, less);
      return sorted;
    }
    sorted.push_back(std::move(part.entries));
    next = part.next;
  }
  return sorted;
}

// Registers the records of the sorted `parts` of the list `text` in one pass over the table: a
// list in another order (edited by hand, or by another tool) would otherwise cost a walk down the
// tree, and its cache misses, for every record. The parts are merged as they are registered,
// through a heap of their heads, so that no sorted copy is made, and each is freed once it is
// used up: the parts of a list in key order come one after another, and their entries then never
// add to the table's memory. Of equal keys the one read later is registered later, and wins.
template <typename compare>
void merge_in(sound_table& table, std::vector<std::vector<sort_entry>>& parts,
              std::string_view text, compare less) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  using head = std::pair<std::size_t, std::size_t>;  // a part, and its next entry
  auto later = [&](const head& a, const head& b) {
    return less(parts[b.first][b.second], parts[a.first][a.second]);
  };
  std::priority_queue<head, std::vector<head>, decltype(later)> heads(later);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].empty()) heads.push({i, 0});
  }
  ordered_insertion place{table.begin(), table.end()};
  while (!heads.empty()) {
    head next = heads.top();
    heads.pop();
    // A part goes on for as long as it comes before every other head: a sorted list's parts
    // then take one comparison a record, not a trip through the heap.
    for (;;) {
      register_listed(table, place, parts[next.first][next.second], begin, end);
      if (++next.second == parts[next.first].size()) {
        std::vector<sort_entry>().swap(parts[next.first]);
        break;
      }
      if (!heads.empty() && later(next, heads.top())) {
        heads.push(next);
        break;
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

skip_reason unstorable_name(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), is_white)) return skip_reason::white_space;
  if (name.find(end_of_text) != std::string_view::npos) return skip_reason::end_of_text;
  return skip_reason::none;
}

std::int32_t read_sound_list_in_parts(std::string_view bytes, sound_table& table,
                                      std::size_t parts) {
  std::string_view text = bytes.substr(0, bytes.find(end_of_text));
  const char* at = text.data();
  const char* end = at + text.size();
  std::int32_t header = 0;
  if (read_number(at, end, header) == number_read::not_a_number) {
    throw run_aborted{failure::header_damaged};
  }
  // The sort moves 32 bytes a record, and most comparisons end within their first 16. Of equal
  // keys, the one read first sorts first.
  auto less = [&](const sort_entry& a, const sort_entry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    int keys = compare_keys_at(text.data() + a.name_at, text.data() + b.name_at, end);
    return keys != 0 ? keys < 0 : a.name_at < b.name_at;
  };
  std::vector<std::vector<sort_entry>> sorted =
      read_in_parts(at, end, text.data(), header, std::max<std::size_t>(parts, 1), less);
  merge_in(table, sorted, text, less);
  return header;
}

std::int32_t read_sound_list(std::string_view bytes, sound_table& table) {
  // A part a core: a long list's read and sort are most of its load. The count of cores is a
  // file's read on Linux, which a short list need not wait for.
  std::size_t parts = bytes.size() / smallest_part;
  if (parts > 1)
    parts = std::min<std::size_t>(parts, std::max(std::thread::hardware_concurrency(), 1u));
  return read_sound_list_in_parts(bytes, table, parts);
}

bool format_sound_list(const sound_table& table,
                       const std::function<bool(std::string_view piece)>& put) {
  // A long list is written a piece at a time, not made whole first: its copy in memory would
  // take as much again as its text, in pages that are new each time.
  constexpr std::size_t piece_size = 256 * 1024;
  std::string out;
  // A short list's whole text, about: a piece's worth would be a fresh mapping of its own.
  out.reserve(std::min(piece_size, 32 + table.size() * 48) + 128);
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
    if (out.size() < piece_size) continue;
    if (!put(out)) return false;
    out.clear();
  }
  return put(out);
}

open_list take_sound_list(list_purpose purpose, const working_folder_read& read_here,
                          const std::function<void()>& waited) {
  open_list list;
  if (take_and_read_list(list, sound_list_name, sound_backup_name, waited, purpose, read_here) ==
      list_lock::missing) {
    throw run_aborted{failure::list_missing};
  }
  return list;
}

load_report load_sound_list(sound_table& table, const open_list& list) {
  std::int32_t header = read_sound_list(list.bytes, table);
  return {table.size(), header, static_cast<std::int64_t>(table.size()) != header};
}

bool sound_list_would_change(const sound_table& table, const open_list& list) {
  std::string_view left = list.bytes;
  bool alike = format_sound_list(table, [&](std::string_view piece) {
    if (left.substr(0, piece.size()) != piece) return false;
    left.remove_prefix(piece.size());
    return true;
  });
  return !alike || !left.empty();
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
  if (list.state == list_lock::unsupported) throw run_aborted{failure::no_record_locks};
  if (!list_can_be_replaced(list)) throw run_aborted{failure::list_not_written};
  // The backup keeps the list from before its last change: a list that would stay as it is
  // costs it nothing, and no write at all.
  if (!sound_list_would_change(table, list)) return;
  auto write_list = [&](native_file& file) {
    return format_sound_list(table, [&](std::string_view piece) { return write_all(file, piece); });
  };
  switch (back_up_and_replace_list(list, sound_backup_name, write_list)) {
    case replacement::done:
      return;
    case replacement::backup_failed:
      throw run_aborted{failure::backup_failed};
    case replacement::list_failed:
      throw run_aborted{failure::list_not_written};
  }
}
