#include <clocale>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/sound_scan.h"
#include "platform/process.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "run/usage.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/sound_table.h"

namespace {

// What the arguments ask for. Asking for help or the version must not touch the folder; any
// other argument is ignored.
enum class request { run, check, help, version };

request requested(int argc, char** argv) {
  request asked = request::run;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h" || argument == "/?") return request::help;
    if (argument == "--version") asked = request::version;
    if (argument == "--check" && asked == request::run) asked = request::check;
  }
  return asked;
}

// The exit statuses of a check, as diff has them.
constexpr int in_step = 0, out_of_step = 1, cannot_check = 2;

// What the run says of `failed`, before its error; nothing where the error alone says it.
std::string failure_message(const run_aborted& failed) {
  switch (failed.why) {
    case failure::unreported:
      return "";
    case failure::list_missing:
      return fill(missing_list_message);
    case failure::header_damaged:
      return fill(header_damaged_message);
    case failure::record_damaged:
      return fill(record_damaged_message, {failed.name, failed.token});
    case failure::no_record_locks:
      return fill(no_record_locks_message);
    case failure::backup_failed:
      return fill(backup_failed_message);
    case failure::list_not_written:
      return fill(write_failed_message);
  }
  return "";
}

// Names each record that a save would add or change, and counts them; returns the exit status.
int report_check(const sound_table& table, const open_list& list, const run_state& state) {
  if (!state.list_changed || !sound_list_would_change(table, list)) {
    std::cout << fill(no_changes_message);
    return in_step;
  }
  std::vector<record_change> changes = changes_of_a_save(table, list);
  for (const auto& [before, after] : changes) {
    std::string unpacked = std::to_string(after.unpacked_size);
    std::string size = std::to_string(after.file_size);
    if (!before) {
      std::cout << fill(would_add_message, {after.display_name, unpacked, size});
      continue;
    }
    std::cout << fill(would_change_message,
                      {before->display_name, std::to_string(before->unpacked_size), unpacked,
                       std::to_string(before->file_size), size});
  }
  std::cout << fill(would_update_message, {std::to_string(changes.size())});
  return out_of_step;
}

// Runs the stages, or for a check all but the save; returns the exit status.
int run_stages(sound_table& table, bool checking) {
  // Flushed before each stage, so that the log of a run that was stopped holds every line that
  // came before the stage it was stopped in.
  try {
    std::cout.flush();
    // The scan probes while the list loads.
    started_scan scan;
    open_list list =
        take_sound_list_and_read_sounds(checking ? list_purpose::read : list_purpose::replace, scan,
                                        [] { std::cout << fill(waiting_message) << std::flush; });
    std::cout << fill(reading_message);
    load_report loaded = load_sound_list(table, list);
    std::cout << (loaded.count_differs
                      ? fill(count_differs_message,
                             {std::to_string(loaded.records), std::to_string(loaded.header)})
                      : fill(list_ok_message));
    run_state state{.list_changed = loaded.count_differs};
    std::cout.flush();
    scan_report found = scan_sound_files(table, scan);
    for (const skipped_sound& skipped : found.skipped) {
      std::cout << fill(skipped_message(skipped.why), {skipped.name});
    }
    state.records_registered = found.registered;
    state.list_changed = state.list_changed || state.records_registered > 0;
    std::cout.flush();
    if (checking) return report_check(table, list, state);
    if (!state.list_changed) {
      std::cout << fill(no_changes_message);
      return 0;
    }
    save_sound_list(table, list);
    std::cout << fill(updated_message, {std::to_string(state.records_registered)});
    return 0;
  } catch (const run_aborted& failed) {
    std::cout << failure_message(failed) << fill(failed_message);
  } catch (...) {
    std::cout << fill(failed_message);
  }
  return checking ? cannot_check : 1;
}

// Started from Explorer, the console would close with the program before anyone read it.
void let_the_user_read_the_console() {
  if (!console_closes_with_the_program()) return;
  std::cout << fill(press_enter_message) << std::flush;
  std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

}  // namespace

int main(int argc, char** argv) {
  request asked = requested(argc, argv);
  if (asked == request::help || asked == request::version) {
    std::cout << (asked == request::help ? usage_text() : version_text);
    return std::cout.flush() ? 0 : 1;
  }
  install_interruption_handlers();
  // A program starts in the "C" locale already; said once more so that nothing linked in can
  // have changed it. The key upper-casing and the list's white space are written out by hand and
  // depend on no locale.
  std::setlocale(LC_ALL, "C");
  std::cout << fill(banner_message);
  // A node for each record from one growing buffer, instead of an allocation each.
  std::pmr::monotonic_buffer_resource records;
  sound_table table(&records);
  bool checking = asked == request::check;
  int status = run_stages(table, checking);
  let_the_user_read_the_console();
  // A report that could not be written is no success, though the work is done.
  std::cout.flush();
  if (!std::cout) status = checking ? cannot_check : 1;
  // Not torn down: the table of a long list would take its destructors a while, and the end of
  // the process frees it at once.
  std::exit(status);
}
