/*
 * Forwards to the standard steady clock and thread sleep.
 */
#include <thread>

#include "platform/clock.h"

std::chrono::steady_clock::time_point clock_now() { return std::chrono::steady_clock::now(); }

// May last longer than `time`, through scheduling.
void pause_for(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
