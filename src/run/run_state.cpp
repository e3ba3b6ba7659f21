/*
 * Defines two mutable variables with external linkage, initially false and zero.
 */
#include "run/run_state.h"

bool list_changed = false;
std::int32_t records_registered = 0;
