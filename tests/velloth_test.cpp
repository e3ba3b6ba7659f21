// End-to-end: the built program, run in a scratch directory, compared byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "sound_list/sound_list_file.h"
#include "support/end_to_end.h"
#include "support/run_program.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// No lock shows another run, so none is waited for aloud: a run's new list may show a moment
// before its lock, but no run makes a folder.
TEST_F(Velloth, MissingListStopsBeforeTouchingAnything) {
  // Each row is what lies in the folder beside a sound file when the list is missing. Neither
  // leftover files nor folders with leftover names may alter the message, make the run wait or be
  // cleaned away.
  const struct {
    const char* name;
    std::vector<std::string> beside;  // a folder's name ends in "/"
  } cases[] = {
      {"nothing beside it", {}},
      {"unlocked leftovers", {"sndlist.lst.velloth-Ab3xY9", "sndlist.lst.velloth-Zz9zZ9"}},
      {"folders named as leftovers",
       {"sndlist.lst.velloth-Ab3xY9/", "sndlist.bak.velloth-Zz9zZ9/"}},
  };
  // Each row gets its own folder, so the leftovers of one case cannot be seen by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path row = scratch / c.name;
    fs::create_directory(row);
    fs::current_path(row);
    write_file("intro.acm", acm_header(1));
    for (const std::string& name : c.beside) {
      // Both branches of a conditional expression must be void if one is, hence the cast that
      // drops the bool from create_directory.
      name.ends_with('/') ? (void)fs::create_directory(name) : write_file(name, "part of a list");
    }
    // Taken after the layout and before the run, so the comparison at the end shows a list, backup
    // or temporary file that the run created as well as a leftover it removed.
    std::string listing = directory_listing();
    program_run result = run();
    EXPECT_EQ(result.output, banner + "Cannot locate sound list file `sndlist.lst'.\n" + failed);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(directory_listing(), listing);
  }
}

// The header 2 matches the two records and there is no sound to register, so the run has no reason
// to write. Order, line ends and the odd fourth numbers 1 and 7 must therefore survive, although a
// rewrite would number the records 2 and 4.
TEST_F(Velloth, ConsistentListWithoutSoundFilesIsLeftExactlyAsItWas) {
  // Unsorted and with LF line ends: a rewrite would show.
  const std::string list = "2\nwind.acm 90 53 1\nDoor.acm 1000 520 7";
  write_file("sndlist.lst", list);
  // Set back a day because a rewrite within the clock's resolution could otherwise leave the same
  // time and go unseen.
  auto stamp = fs::last_write_time("sndlist.lst") - std::chrono::hours(24);
  fs::last_write_time("sndlist.lst", stamp);

  // The arguments are neither a help, version nor check request, and the expected output is that
  // of a run without arguments.
  program_run result = run({.arguments = {"*.acm", "-v", "sndlist.lst"}});
  EXPECT_EQ(result.output, banner + loaded + "No changes have been made.\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file("sndlist.lst"), list);
  EXPECT_EQ(fs::last_write_time("sndlist.lst"), stamp);
  EXPECT_EQ(directory_listing(), "sndlist.lst");
}

TEST_F(Velloth, AskingForHelpOrTheVersionTouchesNothing) {
  const std::string list = "2\nwind.acm 90 53 1\nDoor.acm 1000 520 7";
  write_file("sndlist.lst", list);
  write_file("bell.acm", acm_header(12));  // a run would register it
  auto stamp = fs::last_write_time("sndlist.lst") - std::chrono::hours(24);
  fs::last_write_time("sndlist.lst", stamp);
  // A request for help wins wherever it stands: after an unknown word and also after --version.
  // Just the beginning of the output is compared, so the rest of the usage text may change without
  // breaking the test.
  struct {
    std::vector<std::string> arguments;
    std::string output_begins;
  } cases[] = {
      {{"--help"}, "Usage: velloth"},
      {{"-h"}, "Usage: velloth"},
      {{"/?"}, "Usage: velloth"},
      {{"anything", "--help"}, "Usage: velloth"},
      {{"--version", "-h"}, "Usage: velloth"},
      {{"--version"},
       "Velloth " VELLOTH_VERSION "\nCopyright (c) " VELLOTH_COPYRIGHT_YEAR
       " The Velloth authors."},
  };
  for (const auto& c : cases) {
    // Calling front() needs at least one argument in each row; a row with an empty vector would be
    // undefined behaviour.
    SCOPED_TRACE(c.arguments.front());
    program_run result = run({.arguments = c.arguments});
    EXPECT_TRUE(result.output.starts_with(c.output_begins)) << result.output;
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file("sndlist.lst"), list);
    EXPECT_EQ(fs::last_write_time("sndlist.lst"), stamp);
    EXPECT_EQ(directory_listing(), "bell.acm sndlist.lst");
  }
}

// Every entry of the working directory: its name, its bytes and when it was last written.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot() {
  // A map sorts by name, so two snapshots compare equal even if the directory is iterated in
  // another order. Entries are read as files, so callers keep folders out of the working
  // directory.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> entries;
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    entries[name] = {read_file(name), fs::last_write_time(entry.path())};
  }
  return entries;
}

// The exit status has three values under --check: 0 when the list would stay as it is, 1 when it
// would be rewritten, 2 when it cannot be read. A plain run reports that last failure with 1.
TEST_F(Velloth, CheckTellsWhetherARunWouldRewriteTheListAndChangesNothing) {
  // In step with acm_header(12): the unpacked size is 2 * 12 = 24, the bare header is 8 bytes
  // long, and the first record carries the number 2.
  const std::string in_step = crlf_lines({"1", "bell.acm", "24", "8", "2"});
  struct {
    const char* name;
    std::string list;  // none where empty
    std::vector<std::pair<std::string, std::string>> files;
    // The count in the report covers sounds that are new or whose sizes differ, while the status
    // follows the bytes of the list. Other line ends, another order or a wrong header thus give 0
    // records and still status 1. In the case of changed sizes, wind.acm has 8 + 45 = 53 bytes and
    // unpacks to 90 as listed, so 2 of the 3 sounds count.
    std::string report;
    int exit_status;
  } cases[] = {
      {"empty list, no sound file", "0", {}, loaded + "No changes have been made.\n", 0},
      {"list as a run would write it",
       in_step,
       {{"bell.acm", acm_header(12)}},
       loaded + "No changes have been made.\n",
       0},
      {"a sound file to register",
       three_sounds,
       {{"bell.acm", acm_header(12)}},
       loaded + "Record `bell.acm' would be added: unpacked size 24, file size 8.\n"
                "1 record(s) would be updated.\n",
       1},
      {"sounds whose sizes changed, and one in step",
       three_sounds,
       {{"DOOR.ACM", acm_header(500) + "more"},
        {"wind.acm", acm_header(45) + std::string(45, 'w')},
        {"INTRO.acm", acm_header(301) + std::string(206, 'i')}},
       loaded + "Record `door.acm' would change: unpacked size 1000 to 1000, file size 520 to 12.\n"
                "Record `INTRO.acm' would change: unpacked size 600 to 602, file size 214 to 214.\n"
                "2 record(s) would be updated.\n",
       1},
      {"the same records with other line ends",
       "1\nbell.acm\n24\n8\n2\n",
       {{"bell.acm", acm_header(12)}},
       loaded + "0 record(s) would be updated.\n",
       1},
      {"the same records in another order",
       crlf_lines({"2", "b.acm", "8", "8", "2", "a.acm", "6", "8", "4"}),
       {{"a.acm", acm_header(3)}, {"b.acm", acm_header(4)}},
       loaded + "0 record(s) would be updated.\n",
       1},
      {"a count that differs from the records",
       "4\r\n",
       {},
       "Reading sound list... Actual count of sounds (0) differs from header: 4\n"
       "0 record(s) would be updated.\n",
       1},
      {"a killed run's leftovers stay",
       in_step,
       {{"bell.acm", acm_header(12)},
        {"sndlist.lst.velloth-Ab3xY9", "part of a list"},
        {"sndlist.bak.velloth-Zz9zZ9", "part of a backup"}},
       loaded + "No changes have been made.\n",
       0},
      {"no list",
       "",
       {{"bell.acm", acm_header(12)}},
       "Cannot locate sound list file `sndlist.lst'.\n" + failed,
       2},
      {"a damaged list",
       "1 bell.acm x",
       {},
       "Reading sound list... Record `bell.acm': number expected, found `x'.\n" + failed,
       2},
  };
  for (bool read_only : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (read_only ? ", the list read-only" : ""));
      for (const auto& entry : fs::directory_iterator(".")) {
        // The round before may have left the list readable only, and some systems refuse to delete
        // such a file, so the permissions come back first.
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(entry.path());
      }
      if (!c.list.empty()) write_file("sndlist.lst", c.list);
      // Present in each case, so that a check which wrote a backup would show in the snapshot.
      write_file("sndlist.bak", "an earlier backup");
      for (const auto& [name, bytes] : c.files) write_file(name, bytes);
      // Must come before the list is made read-only and before the snapshot: the times set here
      // are the ones that a write during the check would move.
      for (const auto& entry : fs::directory_iterator(".")) {
        fs::last_write_time(entry.path(),
                            fs::last_write_time(entry.path()) - std::chrono::hours(24));
      }
      // A user who may only read the list can check it.
      if (read_only && !c.list.empty()) fs::permissions("sndlist.lst", fs::perms::owner_read);
      auto before = snapshot();
      program_run result = run({.arguments = {"--check"}});
      EXPECT_EQ(result.output, banner + c.report);
      EXPECT_EQ(result.exit_status, c.exit_status);
      EXPECT_EQ(snapshot(), before);
    }
  }
}

// No sound file exists here, so the wrong header alone causes the rewrite, and the run still
// reports 0 records. Names that differ only in case are one record and the later one wins:
// intro.acm 1 1 and INTRO.ACM -5 7 leave INTRO.ACM -5 7, renumbered from 4 to 2.
TEST_F(Velloth, HeaderMismatchRewritesTheListWithItsTrueCount) {
  struct {
    const char* name;
    std::string list;
    std::string report;
    std::string rewritten;
  } cases[] = {
      {"header too high", "5\r\nwind.acm 90 53 2 door.acm 1000 520 4 INTRO.acm 600 214 6",
       " Actual count of sounds (3) differs from header: 5\n", three_sounds},
      {"same name in two cases", "2\r\nintro.acm 1 1 2\r\nINTRO.ACM -5 7 4\r\n",
       " Actual count of sounds (1) differs from header: 2\n",
       crlf_lines({"1", "INTRO.ACM", "-5", "7", "2"})},
      {"negative header", "-1", " Actual count of sounds (0) differs from header: -1\n",
       crlf_lines({"0"})},
  };
  for (const auto& c : cases) {
    write_file("sndlist.lst", c.list);
    program_run result = run();
    EXPECT_EQ(result.output, banner + "Reading sound list..." + c.report + "0 record(s) updated.\n")
        << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(read_file("sndlist.lst"), c.rewritten) << c.name;
    // The cases share one folder, so this also shows that the backup of the case before was
    // replaced.
    EXPECT_EQ(read_file("sndlist.bak"), c.list) << c.name;
  }
}

TEST_F(Velloth, RegistersTheDirectorysSoundsAndBacksUpTheOldList) {
  write_file("sndlist.lst", three_sounds);
  write_file("sndlist.bak", "an older backup");
  write_file("door.acm", acm_header(700) + std::string(100, 'd'));  // listed: record replaced
  write_file("Bell.acm", acm_header(12));                           // new
  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "2 record(s) updated.\n");
  EXPECT_EQ(result.exit_status, 0);
  // Records sort without regard to case: by plain byte values INTRO.acm would come before
  // door.acm. The last number is twice the position, so adding Bell.acm in front moves the others
  // up. For door.acm, 2 * 700 gives 1400 and 8 + 100 gives 108.
  EXPECT_EQ(read_file("sndlist.lst"),
            crlf_lines({"4", "Bell.acm", "24", "8", "2", "door.acm", "1400", "108", "4",
                        "INTRO.acm", "600", "214", "6", "wind.acm", "90", "53", "8"}));
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
}

// The backup keeps the list from before the last change: a run that would write the very bytes
// the list holds writes nothing, yet reports as every run does.
TEST_F(Velloth, ListAlreadyInStepIsLeftAsItWasAndStillCounted) {
  write_file("a.acm", acm_header(3));
  write_file("b.acm", acm_header(4));
  // Exactly what a run would write: 2 * 3 = 6 and 2 * 4 = 8 unpacked, 8 bytes each, sorted and
  // numbered 2 and 4.
  write_file("sndlist.lst", crlf_lines({"2", "a.acm", "6", "8", "2", "b.acm", "8", "8", "4"}));
  write_file("sndlist.bak", "the list before the last change");
  for (const auto& entry : fs::directory_iterator(".")) {
    fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::hours(24));
  }
  auto before = snapshot();
  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "2 record(s) updated.\n");
  EXPECT_EQ(result.exit_status, 0);
  // Covers the backup too: copying the list over it would lose the state before the last change.
  EXPECT_EQ(snapshot(), before);
}

// Fields in the list are separated by white space, so this name would read back as a record `big'
// with `bang.acm' where a number belongs, and the next run would reject the list.
TEST_F(Velloth, SoundFileWithABlankInItsNameNeverReachesTheList) {
  write_file("sndlist.lst", "0");
  write_file("big bang.acm", acm_header(5));
  write_file("ok.acm", acm_header(6));
  const std::string skipped = "Sound file `big bang.acm' skipped: its name holds white space.\n";
  const std::string list = crlf_lines({"1", "ok.acm", "12", "8", "2"});

  program_run first = run();
  EXPECT_EQ(first.output, banner + loaded + skipped + "1 record(s) updated.\n");
  EXPECT_EQ(read_file("sndlist.lst"), list);

  // The second run reads what the first one wrote, which proves the list is still well formed, and
  // it skips and reports the same file again.
  program_run second = run();
  EXPECT_EQ(second.output, banner + loaded + skipped + "1 record(s) updated.\n");
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(read_file("sndlist.lst"), list);
}

TEST_F(Velloth, DamagedListIsNeverRewritten) {
  // The first token must be the count, and a name must be followed by numbers; the report names
  // the record and the token that broke this. Control bytes are printed as a backslash, x and two
  // hex digits. The last list is built with its length, 12, because the constructor without one
  // would stop at the NUL inside it.
  struct {
    std::string list;
    std::string report;
  } cases[] = {
      {"intro.acm 600 214 2", " Header is not a number.\n"},
      {"2 intro.acm 600 xyz 2 wind.acm 90 53 4",
       " Record `intro.acm': number expected, found `xyz'.\n"},
      {"1 big bang.acm 10 8 2", " Record `big': number expected, found `bang.acm'.\n"},
      // A name or token can steer the terminal no more than it can hide itself.
      {"1 bell\x1b]0;owned\x07.acm 1 \x01x 2",
       " Record `bell\\x1B]0;owned\\x07.acm': number expected, found `\\x01x'.\n"},
      {std::string("1 nul\0.acm x", 12), " Record `nul\\x00.acm': number expected, found `x'.\n"},
  };
  // A sound the list lacks or could update, so a run that got past the damage would have something
  // to write.
  write_file("wind.acm", acm_header(45));
  for (const auto& c : cases) {
    write_file("sndlist.lst", c.list);
    program_run result = run();
    EXPECT_EQ(result.output, banner + "Reading sound list..." + c.report + failed) << c.list;
    EXPECT_EQ(result.exit_status, 1) << c.list;
    EXPECT_EQ(read_file("sndlist.lst"), c.list);
    // No backup and no temporary file may remain either, since the refusal comes before anything
    // is written.
    EXPECT_EQ(directory_listing(), "sndlist.lst wind.acm");
  }
}

TEST_F(Velloth, ListTheUserMayNotWriteIsNotReplaced) {
  write_file("sndlist.lst", three_sounds);
  write_file("sndlist.bak", "an older backup");
  write_file("bell.acm", acm_header(12));
  fs::permissions("sndlist.lst", fs::perms(0444));
  // The directory and the backup are open to the user: a rename alone would replace the list.
  fs::permissions(scratch, fs::perms(0777));
  fs::permissions("sndlist.bak", fs::perms(0666));
  // Permission bits do not bind a privileged user such as root, so the run needs another one.
  // Where none can be had the test is skipped, and the skip returns from the body before the
  // optional is dereferenced.
  std::optional<run_conditions> unprivileged = unprivileged_run();
  if (!unprivileged) GTEST_SKIP() << "cannot run the program as a user that permissions bind";

  program_run refused = run(*unprivileged);
  EXPECT_EQ(refused.output,
            banner + loaded + "Cannot write sound list file `sndlist.lst'.\n" + failed);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
  // The refusal must come before the backup is replaced, or a failed run would cost the user the
  // older list.
  EXPECT_EQ(read_file("sndlist.bak"), "an older backup");

  // The same user, the same directory: only the list's own protection stood in the way.
  fs::permissions("sndlist.lst", fs::perms(0666));
  // The counterpart to the refusal: with the list writable and all else equal the run succeeds, so
  // the first result was not due to the user or the folder.
  program_run allowed = run(*unprivileged);
  EXPECT_EQ(allowed.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
}

TEST_F(Velloth, NonAsciiNamesAreListedInTheConsoleCodePage) {
  write_file("sndlist.lst", "0");
  // The u8 literal makes the path convert from UTF-8 whatever the narrow encoding of the platform
  // is, so the file gets the intended name.
  write_file(fs::path(u8"\u00e9.acm"), acm_header(1));
  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(read_file("sndlist.lst"), crlf_lines({"1", e_acute_sound_name, "2", "8", "2"}));
}

}  // namespace
