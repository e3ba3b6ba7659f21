#include "discovery/sound_scan.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/sound_header.h"
#include "platform/platform.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "sound_list/sound_list_file.h"

namespace {

using found_sound = std::pair<std::string, sound_record>;

// A probe that is not made, for a directory or a name that opens no file of its own.
constexpr std::int32_t not_probed = -1;

bool is_to_be_probed(const found_file& entry) { return !entry.is_directory && entry.name_is_exact; }

void probe_slice(std::vector<found_file>& entries, std::vector<std::int32_t>& sizes,
                 std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (is_to_be_probed(entries[i])) sizes[i] = probe_sound_file(entries[i]);
  }
}

// Probes the entries on `threads` threads, each its own slice; the calling thread takes the
// first, and any slice whose thread cannot start. A failure on any thread is rethrown here,
// once every thread has ended.
std::vector<std::int32_t> probe_all(std::vector<found_file>& entries, unsigned threads) {
  std::vector<std::int32_t> sizes(entries.size(), not_probed);
  std::vector<std::exception_ptr> failures(threads);
  auto slice_end = [&](unsigned slice) { return entries.size() * slice / threads; };
  {
    std::vector<std::jthread> workers;
    for (unsigned slice = 1; slice < threads; ++slice) {
      auto work = [&, slice] {
        try {
          probe_slice(entries, sizes, slice_end(slice), slice_end(slice + 1));
        } catch (...) {
          failures[slice] = std::current_exception();
        }
      };
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        work();
      }
    }
    probe_slice(entries, sizes, 0, slice_end(1));
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return sizes;
}

void collect_entry(std::vector<found_sound>& found, const found_file& entry,
                   std::int32_t unpacked_size) {
  if (entry.is_directory) return;
  // Its name would open another file, or none: a look-alike in the code page is not it.
  if (!entry.name_is_exact) {
    std::cout << fill(skipped_code_page_message, {entry.name});
    return;
  }
  if (unpacked_size == -1) return;
  // Written into the list, such a name would damage it for every later run.
  if (std::string_view message = unstorable_name_message(entry.name); !message.empty()) {
    std::cout << fill(message, {entry.name});
    return;
  }
  found.emplace_back(
      make_sound_key(entry.name),
      sound_record{entry.name, unpacked_size, static_cast<std::int32_t>(entry.size_low)});
}

// Registered in key order, so that each insertion lands beside the last one instead of
// walking a large table in the directory's hash order. The sort is stable: of two names that
// differ only in case, the one enumerated later is still registered later and wins.
void register_all(sound_table& table, std::vector<found_sound>& found) {
  std::stable_sort(found.begin(), found.end(),
                   [](const found_sound& a, const found_sound& b) { return a.first < b.first; });
  for (auto& [key, record] : found) {
    register_sound(table, std::move(key), std::move(record));
    ++records_registered;
  }
}

}  // namespace

// Measured on 15 cores, the probes of a directory of sound files alone (median ms; - not
// measured):
//   entries, warm cache   1 thread     2      4      8     15
//   500                        3.0   3.3    2.0    1.5      -
//   1,000                      6.2   6.5    3.9    2.9      -
//   2,000                     13.7  11.5    7.5    5.7      -
//   100,000                    681   483    290    233    223
//   50,000, cold cache        5350     -   1964   1429   1099   (32 threads: 830)
// Two threads pay only from about 2,000 entries, four or more already at 1,000: from 1,000 a
// scan is faster on a machine of four cores or more, a little slower on two, and a typical
// folder keeps the sequential path. A warm cache gains little past 8 threads, a cold one (more
// reads in flight) goes on gaining: hence 16.
void scan_sound_files(sound_table& table) {
  unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  scan_sound_files(table, parallel_probe_from, std::min(cores, most_probe_threads));
}

void scan_sound_files(sound_table& table, std::size_t parallel_from, unsigned threads) {
  std::vector<found_sound> found;
  try {
    std::vector<found_file> entries;
    // A directory read that failed part way would look like one without the sounds it missed,
    // and their records would be written as they were.
    if (!find_files(".acm", entries)) throw run_aborted;
    if (entries.size() < parallel_from) threads = 1;
    std::vector<std::int32_t> sizes = probe_all(entries, std::max(threads, 1u));
    // Everything that prints or registers goes in the order the directory gave the entries.
    for (std::size_t i = 0; i < entries.size(); ++i) collect_entry(found, entries[i], sizes[i]);
  } catch (...) {
    throw run_aborted;
  }
  register_all(table, found);
  if (records_registered > 0) list_changed = true;
}
