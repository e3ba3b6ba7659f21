#include <clocale>
#include <iostream>
#include <limits>
#include <string_view>

#include "discovery/sound_scan.h"
#include "platform/platform.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/sound_table.h"

namespace {

// Asking for help or the version must not touch the folder; any other argument is ignored.
bool answered_a_question(int argc, char** argv) {
  std::string_view answer;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h" || argument == "/?") {
      answer = usage_text;
      break;
    }
    if (argument == "--version") answer = version_text;
  }
  if (answer.empty()) return false;
  std::cout << answer;
  return true;
}

// Runs the stages; returns false when one of them stopped the run.
bool run_stages(sound_table& table) {
  // Flushed before each stage, so that the log of a run that was stopped holds every line that
  // came before the stage it was stopped in.
  try {
    std::cout.flush();
    open_list list = load_sound_list(table);
    std::cout.flush();
    scan_sound_files(table);
    std::cout.flush();
    if (list_changed) {
      save_sound_list(table, list);
      std::cout << fill(updated_message, {std::to_string(records_registered)});
    } else {
      std::cout << fill(no_changes_message);
    }
    return true;
  } catch (...) {
    std::cout << fill(failed_message);
    return false;
  }
}

// Started from Explorer, the console would close with the program before anyone read it.
void let_the_user_read_the_console() {
  if (!console_closes_with_the_program()) return;
  std::cout << fill(press_enter_message) << std::flush;
  std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

}  // namespace

int main(int argc, char** argv) {
  if (answered_a_question(argc, argv)) return std::cout.flush() ? 0 : 1;
  install_interruption_handlers();
  // A program starts in the "C" locale already; said once more so that nothing linked in can
  // have changed it. The key upper-casing and the list's white space are written out by hand and
  // depend on no locale.
  std::setlocale(LC_ALL, "C");
  std::cout << fill(banner_message);
  sound_table table;
  bool completed = run_stages(table);
  let_the_user_read_the_console();
  // A report that could not be written is no success, though the work is done.
  std::cout.flush();
  return completed && std::cout ? 0 : 1;
}
