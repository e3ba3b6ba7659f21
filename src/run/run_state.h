// What the stages of one run found, which the run driver decides and reports by.
#pragma once

#include <cstdint>

/// The run's two values, held by the driver from what the load and the scan return; both start
/// the run cleared.
struct run_state {
  bool list_changed = false;            // the list must be rewritten
  std::int32_t records_registered = 0;  // how many sound files the scan registered
};
