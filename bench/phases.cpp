// Runs the stages of one run in the working directory, as the program does, and prints how
// long each took, in milliseconds: the load (the lock, the directory read that the look for
// leftovers and the scan share, and the list), the scan (the probes left, the collection and the
// registration), the save (the backup and the list), and, for comparison, one pass over the
// directory alone.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/sound_scan.h"
#include "platform/scan_services.h"
#include "sound_list/sound_list_file.h"

namespace {

template <typename stage_function>
double milliseconds_of(stage_function stage) {
  auto start = std::chrono::steady_clock::now();
  stage();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main() {
  sound_table table;
  open_list list;
  started_scan started;
  double load = milliseconds_of([&] {
    list = take_sound_list_and_read_sounds(list_purpose::replace, started, [] {});
    load_sound_list(table, list);
  });
  double scan = milliseconds_of([&] { scan_sound_files(table, started); });
  double save = milliseconds_of([&] { save_sound_list(table, list); });
  std::size_t entries = 0;
  double pass = milliseconds_of([&] { find_files(".acm", [&](found_file&&) { ++entries; }); });
  std::fprintf(stderr, "%.2f %.2f %.2f %.2f\n", load, scan, save, pass);
}
