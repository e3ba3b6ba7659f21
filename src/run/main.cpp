#include <clocale>
#include <iostream>
#include <limits>

#include "discovery/sound_scan.h"
#include "platform/platform.h"
#include "run/run_state.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/sound_table.h"

namespace {

// Runs the stages; returns false when one of them stopped the run.
bool run_stages(sound_table& table) {
  try {
    load_sound_list(table);
    scan_sound_files(table);
    if (list_changed) {
      save_sound_list(table);
      std::cout << records_registered << " record(s) updated.\n";
    } else {
      std::cout << "No changes have been made.\n";
    }
    return true;
  } catch (...) {
    std::cout << "Errors encountered. Program terminated.\n";
    return false;
  }
}

// Started from Explorer, the console would close with the program before anyone read it.
void let_the_user_read_the_console() {
  if (!console_closes_with_the_program()) return;
  std::cout << "Press Enter to close this window.\n" << std::flush;
  std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

}  // namespace

// The command takes no arguments: the working directory is its whole input.
int main() {
  use_oem_file_names();
  remove_temporary_files_on_interruption();
  // Key upper-casing and the list's white space are those of the "C" locale.
  std::setlocale(LC_ALL, "C");
  std::cout << "Velloth v" VELLOTH_VERSION
               " - keeps sndlist.lst in step with the *.acm files here\n";
  sound_table table;
  bool completed = run_stages(table);
  let_the_user_read_the_console();
  // A report that could not be written is no success, though the work is done.
  std::cout.flush();
  return completed && std::cout ? 0 : 1;
}
