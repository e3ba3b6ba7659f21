#include "discovery/sound_scan.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "discovery/sound_header.h"
#include "platform/platform.h"
#include "run/run_state.h"
#include "sound_list/sound_list_file.h"

namespace {

using found_sound = std::pair<std::string, sound_record>;

void report_skipped(const std::string& name, const char* reason) {
  std::cout << "Sound file `" << name << "' skipped: its name " << reason << ".\n";
}

void collect_entry(std::vector<found_sound>& found, const found_file& entry) {
  if (entry.is_directory) return;
  // Its name would open another file, or none: a look-alike in the code page is not it.
  if (!entry.name_is_exact) {
    report_skipped(entry.name, "cannot be written in the OEM code page");
    return;
  }
  std::int32_t unpacked_size = probe_sound_file(entry.name);
  if (unpacked_size == -1) return;
  // Written into the list, such a name would damage it for every later run.
  if (const char* reason = unstorable_name_reason(entry.name)) {
    report_skipped(entry.name, reason);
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

void scan_sound_files(sound_table& table) {
  found_file entry;
  std::vector<found_sound> found;
  file_search* search = find_first_file(".acm", entry);
  if (search != nullptr) {
    try {
      do {
        collect_entry(found, entry);
      } while (find_next_file(search, entry));
    } catch (...) {
      find_close(search);
      throw run_aborted;
    }
    find_close(search);
  }
  register_all(table, found);
  if (records_registered > 0) list_changed = true;
}
