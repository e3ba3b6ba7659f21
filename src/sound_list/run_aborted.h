// The program's one failure.
#pragma once

#include <string>

/// What stopped a run.
enum class failure {
  unreported,        // the directory could not be read to its end: the run's error alone says it
  list_missing,      // no list, or none that can be read to its end
  header_damaged,    // the list does not begin with its count
  record_damaged,    // a number of the record `name` is `token`
  no_record_locks,   // the list would be rewritten, but cannot be locked
  backup_failed,     // the backup could not be made
  list_not_written,  // the list may not, or could not, be replaced
};

/// Thrown by a stage that cannot go on; the run driver reports it.
struct run_aborted {
  failure why = failure::unreported;
  std::string name;
  std::string token;
};
