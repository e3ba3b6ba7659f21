#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "discovery/sound_scan.h"
#include "run/messages.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

std::string messages_of(const scan_report& report) {
  std::string messages;
  for (const skipped_sound& skipped : report.skipped) {
    messages += fill(skipped_message(skipped.why), {skipped.name});
  }
  return messages;
}

class SoundScan : public scratch_directory_test {
 protected:
  // The lines that a run prints for what the scan skipped; `registered` is how many it
  // registered.
  std::string scan(sound_table& table) {
    scan_report report = scan_sound_files(table);
    registered = report.registered;
    return messages_of(report);
  }
  std::int32_t registered = -1;
};

TEST_F(SoundScan, RegistersNothingWhenNoSoundFileIsThere) {
  write_file("notes.txt", acm_header(1));
  sound_table table;
  EXPECT_EQ(scan(table), "");
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(registered, 0);
}

TEST_F(SoundScan, RegistersOnlyRealSoundFilesWithTheirSizes) {
  fs::create_directory("folder.acm");
  write_file("folder.acm/inner.acm", acm_header(1));
  write_file("text.acm", "RIFF....WAVE");
  write_file("short.acm", "\x97\x28\x03");
  write_file("wave.wav", acm_header(1));
  write_file(".hidden.acm", acm_header(5));
  write_file("locked.acm", acm_header(6) + "xy");
  fs::permissions("locked.acm", fs::perms::owner_read);
  write_file("LOUD.ACM", acm_header(300));
  write_file(".acm", acm_header(2));
  write_file("huge.acm", acm_header(3));
  fs::resize_file("huge.acm", (std::uintmax_t{1} << 32) + 100);
  write_file("big.acm", acm_header(4));
  fs::resize_file("big.acm", 3'000'000'000u);

  sound_table table;
  EXPECT_EQ(scan(table), "");
  EXPECT_EQ(table, (sound_table{{".ACM", {".acm", 4, 8}},
                                {".HIDDEN.ACM", {".hidden.acm", 10, 8}},
                                {"BIG.ACM", {"big.acm", 8, -1294967296}},
                                {"HUGE.ACM", {"huge.acm", 6, 100}},
                                {"LOCKED.ACM", {"locked.acm", 12, 10}},
                                {"LOUD.ACM", {"LOUD.ACM", 600, 8}}}));
  EXPECT_EQ(registered, 6);
}

TEST_F(SoundScan, ReplacesARecordFoundInOtherLetterCase) {
  write_file("INTRO.ACM", acm_header(50) + "abc");
  sound_table table{{"INTRO.ACM", {"intro.acm", 1, 2}}, {"GONE.ACM", {"gone.acm", 3, 4}}};
  scan(table);
  EXPECT_EQ(table,
            (sound_table{{"GONE.ACM", {"gone.acm", 3, 4}}, {"INTRO.ACM", {"INTRO.ACM", 100, 11}}}));
  EXPECT_EQ(registered, 1);
}

TEST_F(SoundScan, CountsBothFilesWhoseNamesDifferOnlyInCase) {
  write_file("twin.acm", acm_header(1));
  write_file("TWIN.ACM", acm_header(2) + "x");
  if (directory_listing() != "TWIN.ACM twin.acm")
    GTEST_SKIP() << "the file system folds letter case";
  // The one the directory yields later wins.
  std::string last = found_files(".acm").back().name;

  sound_table table;
  scan(table);
  EXPECT_EQ(table,
            (sound_table{{"TWIN.ACM", last == "twin.acm" ? sound_record{"twin.acm", 2, 8}
                                                         : sound_record{"TWIN.ACM", 4, 9}}}));
  EXPECT_EQ(registered, 2);
}

TEST_F(SoundScan, SkipsASoundFileWhoseNameTheListCannotHold) {
  write_file("not a sound.acm", "text");
  write_file("ok.acm", acm_header(1));
  std::set<std::string> expected;
  // In the message, a control byte shows as \xHH.
  for (auto [name, shown, reason] :
       {std::tuple{"a b.acm", "a b.acm", "white space"},
        {"tab\t.acm", "tab\\x09.acm", "white space"},
        {"line\nfeed.acm", "line\\x0Afeed.acm", "white space"},
        {"end\x1A.acm", "end\\x1A.acm", "the end-of-text byte 0x1A"}}) {
    // Windows allows no control bytes in a name.
    if (!std::ofstream(name)) continue;
    std::ofstream(name, std::ios::binary) << acm_header(1);
    expected.insert(std::string("Sound file `") + shown + "' skipped: its name holds " + reason +
                    ".");
  }
  sound_table table;
  std::istringstream output(scan(table));  // in the order the directory yields the names
  std::set<std::string> lines;
  for (std::string line; std::getline(output, line);) lines.insert(line);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(table, (sound_table{{"OK.ACM", {"ok.acm", 2, 8}}}));
  EXPECT_EQ(registered, 1);
}

TEST_F(SoundScan, RegistersAFolderOfManyChunksAsItsFilesOneByOne) {
  // Keys that agree in far more than their first sixteen bytes, keys that begin others, and
  // names that differ only in case, spread over many chunks of the directory's order.
  std::map<std::string, sound_record> written;
  auto sound = [&](const std::string& name, std::uint32_t samples, std::string_view tail) {
    // A system that folds letter case has a twin's file already.
    if (fs::exists(name)) return;
    write_file(name, acm_header(samples) + std::string(tail));
    written[name] = {name, static_cast<std::int32_t>(2 * samples),
                     static_cast<std::int32_t>(8 + tail.size())};
  };
  for (std::uint32_t i = 0; i < 700; ++i) {
    std::string number = std::to_string(i);
    sound("a_sound_with_a_long_shared_name_" + number + ".acm", i, "");
    if (i % 3 == 0) sound("a_sound_with_a_long_shared_name_" + number + ".acm.acm", i + 1, "z");
    if (i % 11 == 0) sound("Twin_Of_A_Sound_With_A_Long_Name_" + number + ".acm", 7, "");
    if (i % 11 == 0) sound("TWIN_OF_A_SOUND_WITH_A_LONG_NAME_" + number + ".ACM", 8, "yy");
  }
  std::vector<found_file> in_order = found_files(".acm");
  ASSERT_EQ(in_order.size(), written.size());
  // One by one in the order the directory gives them, the later of two twins winning.
  sound_table expected{{"ZZ.ACM", {"zz.acm", 2, 2}}};
  for (const found_file& entry : in_order) {
    register_sound(expected, make_sound_key(entry.name), written.at(entry.name));
  }
  for (unsigned threads : {1u, 8u}) {
    sound_table table{{"A_SOUND_WITH_A_LONG_SHARED_NAME_1.ACM", {"gone", 1, 1}},
                      {"ZZ.ACM", {"zz.acm", 2, 2}}};
    scan_report report = scan_sound_files(table, 0, threads);
    EXPECT_EQ(table, expected) << threads << " threads";
    EXPECT_EQ(report.registered, static_cast<std::int32_t>(written.size())) << threads;
  }
}

// The threads this process has now, as Linux lists them; 0 where there is no /proc.
std::size_t threads_now() {
  std::error_code unlisted;
  fs::directory_iterator tasks("/proc/self/task", unlisted);
  return unlisted ? 0 : static_cast<std::size_t>(std::distance(tasks, fs::directory_iterator()));
}

TEST_F(SoundScan, ProbesOnSeveralThreadsWithTheSameResultAsOnOne) {
  // Enough chunks for the merge to take several rounds on several threads.
  lay_out_mixed_directory(2000);
  struct result {
    std::string output;
    sound_table table;
    std::int32_t registered;
    std::size_t most_threads;  // seen while it ran
  };
  auto scan_with = [this](std::size_t parallel_from, unsigned threads) {
    sound_table table{{"S0.ACM", {"s0.acm", 1, 1}}, {"GONE.ACM", {"gone.acm", 2, 2}}};
    std::atomic<bool> scanning = true;
    std::size_t most_threads = 0;
    std::jthread watch([&] {
      while (scanning) most_threads = std::max(most_threads, threads_now());
    });
    scan_report report = scan_sound_files(table, parallel_from, threads);
    std::string output = messages_of(report);
    scanning = false;
    watch.join();
    return result{output, table, report.registered, most_threads};
  };
  result one = scan_with(SIZE_MAX, 8);
  EXPECT_NE(one.output, "");
  EXPECT_GT(one.registered, 2000);
  for (unsigned threads : {2u, 3u, 8u, 64u}) {
    // Where the count shows this thread and the watcher (Wine's does not), it must show at least
    // one more that probed, in one of a few scans: a busy machine may not run the watcher while
    // so short a scan lasts.
    std::size_t most_threads = 0;
    for (int scan = 0; scan < 20 && most_threads <= one.most_threads; ++scan) {
      result several = scan_with(0, threads);
      EXPECT_EQ(several.output, one.output) << threads << " threads";
      EXPECT_EQ(several.table, one.table) << threads << " threads";
      EXPECT_EQ(several.registered, one.registered) << threads << " threads";
      most_threads = std::max(most_threads, several.most_threads);
      if (one.most_threads < 2) break;
    }
    if (one.most_threads >= 2) {
      EXPECT_GT(most_threads, one.most_threads) << threads << " threads";
    }
  }
}

}  // namespace
