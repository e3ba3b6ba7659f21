// What the end-to-end tests share: the program's fixed texts, a sample list, and a fixture that
// runs the program in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"
#include "support/scratch_directory.h"

inline const std::string banner =
    "Velloth v" VELLOTH_VERSION " - keeps sndlist.lst in step with the *.acm files here\n";
inline const std::string failed = "Errors encountered. Program terminated.\n";
inline const std::string loaded = "Reading sound list... Ok\n";

/// A consistent list of three sounds, none of which is in the directory.
inline const std::string three_sounds =
    crlf_lines({"3", "door.acm", "1000", "520", "2", "INTRO.acm", "600", "214", "4", "wind.acm",
                "90", "53", "6"});

class Velloth : public scratch_directory_test {
 protected:
  program_run run(const run_conditions& conditions = {}) {
    program_run result = run_velloth(conditions);
    EXPECT_EQ(result.errors, "") << "nothing may go to standard error";
    return result;
  }
};
