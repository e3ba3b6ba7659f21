#include <clocale>
#include <iostream>

#include "discovery/sound_scan.h"
#include "platform/platform.h"
#include "run/run_state.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/sound_table.h"

// The command takes no arguments: the working directory is its whole input.
int main() {
  use_oem_file_names();
  remove_temporary_files_on_interruption();
  // Key upper-casing and the list's white space are those of the "C" locale.
  std::setlocale(LC_ALL, "C");
  std::cout << "Velloth v" VELLOTH_VERSION
               " - keeps sndlist.lst in step with the *.acm files here\n";
  sound_table table;
  try {
    lock_sound_directory();
    load_sound_list(table);
    scan_sound_files(table);
    if (list_changed) {
      save_sound_list(table);
      std::cout << records_registered << " record(s) updated.\n";
    } else {
      std::cout << "No changes have been made.\n";
    }
  } catch (...) {
    std::cout << "Errors encountered. Program terminated.\n";
    return 1;
  }
  return 0;
}
