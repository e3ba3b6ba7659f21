// The answer to --help, which differs by system: one file of each system's build defines it.
#pragma once

#include <string_view>

/// The answer to --help in this system's words: the program's file name, and where its manual
/// is.
std::string_view usage_text();
