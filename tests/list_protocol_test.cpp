// The list's protocol on the fake platform: the orderings that another run, a failed call or a
// file put in the list's place can meet, at every call, on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "sound_list/list_protocol.h"
#include "support/fake_platform.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* list_name = "sndlist.lst";
constexpr const char* backup_name = "sndlist.bak";

milliseconds fake_time() {
  return std::chrono::duration_cast<milliseconds>(fake.now.time_since_epoch());
}

// The systems that a save meets: POSIX, where the backup is a second name of the list; POSIX
// where it cannot be (FAT, another user's list), where it is a copy; and Windows, which copies
// too and renames onto no open file.
struct fake_system {
  const char* name;
  bool renames_onto_open_files, links;
};
constexpr fake_system systems[] = {
    {"POSIX", true, true}, {"POSIX, copying", true, false}, {"Windows", false, false}};

// A folder with a list and an earlier backup, the list taken and read as a run's load does it.
void take_the_old_list(open_list& list, bool renames_onto_open_files, bool links = false) {
  reset_fake(renames_onto_open_files);
  fake.links = links;
  fake_put(list_name, "old");
  fake_put(backup_name, "earlier backup");
  ASSERT_EQ(take_and_read_list(list, list_name, backup_name, [] {}), list_lock::held);
  fake.calls.clear();
}

// What a run's save asks of the protocol.
replacement save(open_list& list) {
  if (!list_can_be_replaced(list)) return replacement::list_failed;
  return back_up_and_replace_list(list, backup_name, writing("new"));
}

// The calls of a save that nothing disturbs.
std::vector<std::string> calls_of_a_save(const fake_system& system) {
  open_list list;
  take_the_old_list(list, system.renames_onto_open_files, system.links);
  EXPECT_EQ(save(list), replacement::done);
  return fake.calls;
}

// The call that renames the new list into place: no service compares and renames at once, so a
// file put in the list's place right before it is replaced.
std::string the_lists_rename(bool renames_onto_open_files) {
  return renames_onto_open_files ? "rename_open_file sndlist.lst"
                                 : "rename_onto_closed_file sndlist.lst";
}

std::size_t index_of(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

bool is_a_read(const std::string& call) {
  return call.starts_with("reported_size ") || call.starts_with("read_at ");
}

bool has_temporary_files() { return fake_listing().find(".velloth-") != std::string::npos; }

struct leftover {
  std::string name;
  milliseconds appears;
  milliseconds locked_until;  // unlocked from the start where it is not after `appears`
};

constexpr milliseconds for_good = 1h;

// Every second a fresh locked file, planted by a co-user, would otherwise keep runs waiting for
// ever.
std::vector<leftover> one_a_second_for_good(int count) {
  std::vector<leftover> planted;
  for (int i = 0; i < count; ++i) {
    planted.push_back({"sndlist.lst.velloth-Ab3xY" + std::to_string(i), 1000ms * i, for_good});
  }
  return planted;
}

TEST(ListProtocol, WaitsFiveSecondsInAllForLockedLeftoversUnlessTheListIsReplacedMeanwhile) {
  const struct {
    const char* name;
    std::vector<leftover> leftovers;
    milliseconds taken_at;
    bool linux_smb_mount = false;              // an SMB share
    milliseconds list_replaced_at = for_good;  // by another run, or the user
    bool says_it_waits = true;                 // where it waits a second or more
    int list_opens = 0;                        // where not 0, how often the take opens the list
  } cases[] = {
      {"no leftover", {}, 0ms},
      {"a killed run's leftover is removed at once",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, 0ms}},
       0ms},
      {"a replacement in progress is waited for",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, 300ms}},
       300ms},
      {"and the backup's", {{"sndlist.bak.velloth-Ab3xY9", 0ms, 300ms}}, 300ms},
      // Opened at the first attempt and at the last: a replacement that an earlier attempt saw
      // keeps the list busy while it stays locked.
      {"a replacement in progress keeps the list closed",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, 300ms}},
       300ms,
       false,
       for_good,
       true,
       2},
      {"a file locked for good holds a run five seconds, then no longer",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, for_good}},
       5000ms},
      {"a fresh one every second holds a run five seconds in all", one_a_second_for_good(10),
       5000ms},
      // It is seen so once the five seconds are over, when the run opens the list again.
      {"a list replaced meanwhile starts the five seconds again",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, for_good}},
       10000ms,
       false,
       3000ms},
      {"one released early ends the wait for it alone",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, 2000ms}, {"sndlist.bak.velloth-Zz9zZ9", 0ms, for_good}},
       5000ms},
      // There an open of a file that another client is renaming into place can wait for ever.
      {"where opens wait on other clients, no new leftover is opened for five seconds",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, 0ms}},
       5000ms,
       true,
       for_good,
       false},
      {"nor one that a replacement holds for a moment",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, 300ms}},
       5000ms,
       true,
       for_good,
       false},
      {"and five seconds in all",
       {{"sndlist.lst.velloth-Ab3xY9", 0ms, 0ms}, {"sndlist.lst.velloth-Zz9zZ9", 3000ms, 0ms}},
       5000ms,
       true,
       for_good,
       false},
  };
  for (const auto& c : cases) {
    reset_fake();
    fake.linux_smb_mount = c.linux_smb_mount;
    fake_put(list_name, "old");
    std::vector<open_file> holders(c.leftovers.size());
    std::vector<bool> appeared(c.leftovers.size());
    bool replaced = false;
    auto play = [&] {
      if (!replaced && fake_time() >= c.list_replaced_at) {
        replaced = true;
        fake_put(list_name, "newer");
      }
      for (std::size_t i = 0; i < c.leftovers.size(); ++i) {
        const leftover& item = c.leftovers[i];
        if (!appeared[i] && fake_time() >= item.appears) {
          appeared[i] = true;
          fake_put(item.name, "part of a list");
          if (item.locked_until > item.appears) holders[i] = fake_lock(item.name);
        }
        if (holders[i] && fake_time() >= item.locked_until) holders[i].reset();
      }
    };
    play();
    fake.after_pause = play;
    open_list list;
    int waited = 0;
    // The run's scan takes the take's read of the folder for its own: the last attempt's, made
    // under the lock that the take ends holding.
    milliseconds last_read = -1ms;
    auto read_here = [&](const native_folder& here, std::string_view part,
                         std::vector<std::string>& names) {
      last_read = fake_time();
      return list_names(here, part, names);
    };
    EXPECT_EQ(
        take_and_read_list(
            list, list_name, backup_name, [&] { ++waited; }, list_purpose::replace, read_here),
        list_lock::held)
        << c.name;
    EXPECT_EQ(fake_time(), c.taken_at) << c.name;
    EXPECT_EQ(last_read, c.taken_at) << c.name;
    EXPECT_EQ(waited, c.taken_at >= 1s && c.says_it_waits ? 1 : 0) << c.name;
    if (c.list_opens != 0) {
      EXPECT_EQ(fake.entries[list_name]->opens, c.list_opens) << c.name;
    }
    for (std::size_t i = 0; i < c.leftovers.size(); ++i) {
      bool still_locked = holders[i] != nullptr;
      EXPECT_EQ(fake_content(c.leftovers[i].name) != "(none)", still_locked)
          << c.name << ": " << c.leftovers[i].name;
    }
  }
}

// Where renames need no closed target, the new list is written before the backup's flush ends,
// so that both reach the disk together. Where they do (Windows, SMB shares), other runs count how
// long the new list has stood locked, and go on after five seconds: it is made only once the
// backup is flushed, lest they count the backup's flush too.
TEST(ListProtocol, NewListIsMadeBeforeTheBackupsFlushEndsOnlyWhereRenamesNeedNoClosedTarget) {
  const struct {
    const char* name;
    bool renames_onto_open_files, linux_smb_mount, together;
  } cases[] = {
      {"Linux", true, false, true},
      {"Windows", false, false, false},
      {"an SMB share that Linux mounts", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_list list;
    take_the_old_list(list, c.renames_onto_open_files);
    fake.linux_smb_mount = c.linux_smb_mount;
    ASSERT_EQ(save(list), replacement::done);
    auto first = [&](const std::string& prefix) {
      return std::find_if(fake.calls.begin(), fake.calls.end(),
                          [&](const std::string& call) { return call.starts_with(prefix); });
    };
    EXPECT_EQ(first("create_new_file sndlist.lst.velloth-") < first("flush sndlist.bak.velloth-"),
              c.together);
  }
}

// FAT writes a renamed file's entry only with the file, and frees the replaced list's clusters
// only when it is closed: after the rename the new list is flushed too, and the folder once more
// after the close. Where the folder's flush suffices (a journal), neither is needed.
TEST(ListProtocol, RenamedListAndTheCloseOfTheOldOneAreFlushedWhereTheFoldersFlushDoesNotSuffice) {
  for (bool suffices : {false, true}) {
    SCOPED_TRACE(suffices ? "the folder's flush suffices" : "FAT");
    open_list list;
    take_the_old_list(list, true);
    fake.folder_flush_suffices = suffices;
    ASSERT_EQ(save(list), replacement::done);
    auto after_the_rename = fake.calls.begin() + static_cast<std::ptrdiff_t>(
                                                     index_of(fake.calls, the_lists_rename(true)));
    auto calls_after = [&](const std::string& prefix) {
      return std::count_if(after_the_rename, fake.calls.end(),
                           [&](const std::string& call) { return call.starts_with(prefix); });
    };
    EXPECT_EQ(calls_after("flush_folder ."), suffices ? 1 : 2);
    EXPECT_EQ(calls_after("flush sndlist.lst.velloth-"), suffices ? 0 : 1);
  }
}

TEST(ListProtocol, AnotherRunFindsTheListBusyInEveryMomentOfAReplacement) {
  // On Windows, and on SMB shares, the list is closed just before its rename: its lock is gone
  // in that moment, and only the locked new list tells another run to wait.
  for (const fake_system& system : systems) {
    SCOPED_TRACE(system.name);
    bool renames_onto_open_files = system.renames_onto_open_files;
    open_list list;
    take_the_old_list(list, renames_onto_open_files, system.links);
    std::vector<std::string> taken_in;
    bool list_was_closed = false;  // before its rename
    fake.before_call = [&](std::size_t, const std::string& what) {
      list_was_closed = list_was_closed || (!list.file && fake_content(list_name) == "old");
      open_list other;
      replacement_watch watch;
      if (try_to_take_list(other, list_name, backup_name, watch) != list_lock::busy) {
        taken_in.push_back(what);
      }
      return true;
    };
    EXPECT_EQ(save(list), replacement::done);
    fake.before_call = nullptr;
    EXPECT_EQ(taken_in, std::vector<std::string>{});
    EXPECT_EQ(list_was_closed, !renames_onto_open_files);
    EXPECT_EQ(fake_content(list_name), "new");
    EXPECT_EQ(fake_content(backup_name), "old");
    EXPECT_EQ(fake_listing(), "sndlist.bak sndlist.lst");
  }
}

// A run that found the list locked leaves it alone while the run that held it has closed it for
// its rename: it neither opens it nor reads the folder for its scan. Waiting runs that opened it
// one after another would keep it open for longer than the replacing run waits to rename onto it
// where opening and locking are slow (Wine on NFS).
TEST(ListProtocol, RunThatWaitedLeavesAClosedListAloneWhileItsReplacementIsLocked) {
  open_list list;
  take_the_old_list(list, false);
  open_list other;  // one run's, from attempt to attempt
  replacement_watch locked_out;
  ASSERT_EQ(try_to_take_list(other, list_name, backup_name, locked_out), list_lock::busy);
  int folder_reads = 0;
  auto read_here = [&](const native_folder& here, std::string_view part,
                       std::vector<std::string>& names) {
    ++folder_reads;
    return list_names(here, part, names);
  };
  int tries_while_closed = 0;
  fake.before_call = [&](std::size_t, const std::string&) {
    if (list.file || fake_content(list_name) != "old") return true;
    ++tries_while_closed;
    replacement_watch watch = locked_out;
    int opens = fake.entries[list_name]->opens;
    EXPECT_EQ(
        try_to_take_list(other, list_name, backup_name, watch, list_purpose::replace, read_here),
        list_lock::busy);
    EXPECT_EQ(fake.entries[list_name]->opens, opens);
    return true;
  };
  EXPECT_EQ(save(list), replacement::done);
  fake.before_call = nullptr;
  EXPECT_GT(tries_while_closed, 0);
  EXPECT_EQ(folder_reads, 0);
}

// Where each open may wait on the server for another client's lease (SMB), a run that finds
// the list locked keeps it open and tries its lock again, and lets go of it once the other run's
// new list stands beside it, so that the other run can rename onto it.
TEST(ListProtocol, RunWaitingWhereOpensWaitOnOtherClientsOpensTheListOnceAndLetsItBeReplaced) {
  open_list list;
  take_the_old_list(list, false);
  fake.linux_smb_mount = true;
  int opens = fake.entries[list_name]->opens;
  open_list other;
  replacement_watch watch;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(try_to_take_list(other, list_name, backup_name, watch), list_lock::busy);
  }
  EXPECT_EQ(fake.entries[list_name]->opens, opens + 1);
  EXPECT_TRUE(other.file);
  int tries = 0;
  fake.before_call = [&](std::size_t, const std::string&) {
    ++tries;
    EXPECT_EQ(try_to_take_list(other, list_name, backup_name, watch), list_lock::busy);
    return true;
  };
  EXPECT_EQ(save(list), replacement::done);
  fake.before_call = nullptr;
  EXPECT_GT(tries, 0);
  EXPECT_EQ(fake_content(list_name), "new");
  EXPECT_EQ(fake_content(backup_name), "old");
}

TEST(ListProtocol, FileThatTakesTheListsPlaceAtAnyCallIsNeverWrittenOver) {
  const struct {
    const char* name;
    void (*intrude)();
  } intrusions[] = {
      {"another file renamed onto the list", [] { fake_put(list_name, "theirs"); }},
      {"a link to another file put in its place",
       [] {
         fake_put("notes", "theirs");
         fake_put(list_name, "");
         fake.entries[list_name]->link_target = "notes";
       }},
      {"the list moved away and another put in its place",
       [] {
         fake.entries["moved"] = fake.entries[list_name];
         fake_put(list_name, "theirs");
       }},
  };
  for (const fake_system& system : systems) {
    bool renames_onto_open_files = system.renames_onto_open_files;
    std::vector<std::string> calls = calls_of_a_save(system);
    std::size_t rename = index_of(calls, the_lists_rename(renames_onto_open_files));
    ASSERT_LT(rename, calls.size());
    for (const auto& intrusion : intrusions) {
      for (std::size_t at = 0; at < calls.size(); ++at) {
        if (at == rename) continue;
        SCOPED_TRACE(std::string(intrusion.name) + " before call " + std::to_string(at) + ", " +
                     calls[at] + ", " + system.name);
        open_list list;
        take_the_old_list(list, renames_onto_open_files, system.links);
        fake.before_call = [&](std::size_t call, const std::string&) {
          if (call == at) intrusion.intrude();
          return true;
        };
        replacement result = save(list);
        fake.before_call = nullptr;
        EXPECT_EQ(fake_content(list_name), "theirs");
        EXPECT_EQ(result == replacement::done, at > rename);
        EXPECT_NE(fake_content(backup_name), "new");
        EXPECT_FALSE(has_temporary_files()) << fake_listing();
      }
    }
  }
}

TEST(ListProtocol, FailedCallLeavesTheListAndTheBackupAsTheyWereOrTheBackupComplete) {
  for (const fake_system& system : systems) {
    bool renames_onto_open_files = system.renames_onto_open_files;
    std::vector<std::string> calls = calls_of_a_save(system);
    std::string backups_rename = renames_onto_open_files ? "rename_open_file sndlist.bak"
                                                         : "rename_onto_closed_file sndlist.bak";
    std::size_t backed_up = index_of(calls, backups_rename);
    std::size_t replaced = index_of(calls, the_lists_rename(renames_onto_open_files));
    ASSERT_LT(replaced, calls.size());
    // The backup's rename is made durable by a flush of its folder, then of the file.
    std::size_t backup_flushed = backed_up;
    while (backup_flushed < calls.size() &&
           !calls[backup_flushed].starts_with("flush sndlist.bak.velloth-")) {
      ++backup_flushed;
    }
    ASSERT_LT(backup_flushed, replaced);
    // The last flush makes durable only the space that the replaced list freed when closed.
    std::size_t frees = calls.size() - 1;
    while (frees > replaced && calls[frees] != "flush_folder .") --frees;
    ASSERT_GT(frees, replaced);
    for (std::size_t at = 0; at < calls.size(); ++at) {
      if (calls[at].starts_with("close ")) continue;
      // Only what puts the earlier backup back, should the list's rename fail, needs it read.
      bool reads_the_earlier_backup =
          calls[at].ends_with(" sndlist.bak") &&
          (calls[at].starts_with("is_regular_file_at ") ||
           calls[at].starts_with("open_following_links ") || is_a_read(calls[at]));
      SCOPED_TRACE("call " + std::to_string(at) + ", " + calls[at] + ", " + system.name);
      open_list list;
      take_the_old_list(list, renames_onto_open_files, system.links);
      fake.before_call = [&](std::size_t call, const std::string&) { return call != at; };
      replacement result = save(list);
      fake.before_call = nullptr;
      EXPECT_FALSE(has_temporary_files()) << fake_listing();
      if (result == replacement::done) {
        // Only a question whose answer could not be told may fail unseen: it is asked again,
        // or the rename is tried. And a second name for the backup that cannot be made, or
        // told to be the list's: the backup is then a copy.
        bool names_the_backup_twice = calls[at].starts_with("create_second_name ") ||
                                      calls[at].starts_with("identity_of sndlist.bak.velloth-");
        EXPECT_TRUE(calls[at].starts_with("identity_at ") || reads_the_earlier_backup ||
                    names_the_backup_twice || at == frees);
        EXPECT_EQ(fake_content(list_name), "new");
        EXPECT_EQ(fake_content(backup_name), "old");
        continue;
      }
      // A flush that fails after a rename fails the run, though the file is whole in place.
      EXPECT_EQ(fake_content(list_name), at > replaced ? "new" : "old");
      // Once the backup's rename and its flushes are made, a list that is not renamed puts the
      // earlier backup back.
      bool backup_stands = at > backed_up && (at <= backup_flushed || at > replaced);
      EXPECT_EQ(fake_content(backup_name), backup_stands ? "old" : "earlier backup");
      // Above all: a list that cannot be written leaves the earlier backup as it was.
      if (calls[at].find("sndlist.lst.velloth-") != std::string::npos && at < replaced) {
        EXPECT_EQ(fake_content(backup_name), "earlier backup");
      }
      // Any step of the list's before the backup's rename leaves the backup as it was too.
      bool of_the_list = calls[at].find("sndlist.lst") != std::string::npos;
      EXPECT_EQ(result, at > backup_flushed || of_the_list ? replacement::list_failed
                                                           : replacement::backup_failed);
    }
  }
}

TEST(ListProtocol, ListThatVanishesWhileARunWaitsIsMissingOnlyOnceItStaysAway) {
  // Another client's replacement can make an NFS client answer for a moment that the list is
  // missing; a run that has seen the list waits a while before it says so.
  const struct {
    const char* name;
    milliseconds locked_until;        // another run holds the list until then, or 0
    milliseconds gone_from, back_at;  // the list is missing from, and (if not 0) back at
    list_lock result;
    milliseconds at;
    bool says_it_waits;
    const char* beside = "";  // a leftover's name beside the list, or a folder's ending in "/"
    milliseconds gone_again_from = 0ms, back_again_at = 0ms;  // a second absence, if any
  } cases[] = {
      {"no list from the start", 0ms, 0ms, 0ms, list_lock::missing, 0ms, false},
      {"gone for a moment while another run holds it", 200ms, 200ms, 700ms, list_lock::held, 700ms,
       false},
      {"gone for good while another run held it", 200ms, 200ms, 0ms, list_lock::missing, 2200ms,
       true},
      // Another run's new list may show a moment before its lock: looked for, but no lock shows
      // another run.
      {"no list, and an unlocked leftover beside it", 0ms, 0ms, 0ms, list_lock::missing, 2000ms,
       false, "sndlist.lst.velloth-Ab3xY9"},
      {"no list, and a folder named as a leftover", 0ms, 0ms, 0ms, list_lock::missing, 0ms, false,
       "sndlist.lst.velloth-Ab3xY9/"},
      // Each absence counts from its own start, not from the first.
      {"gone twice for a moment while another run holds it", 2000ms, 200ms, 700ms, list_lock::held,
       2500ms, true, "", 1000ms, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    open_file holder;
    if (c.gone_from > 0ms) {
      fake_put(list_name, "old");
      holder = fake_lock(list_name);
    }
    std::string beside = c.beside;
    if (beside.ends_with('/')) {
      beside.pop_back();
      fake_put(beside, "");
      fake.entries[beside]->is_folder = true;
    } else if (!beside.empty()) {
      fake_put(beside, "part of a list");
    }
    auto gone_at = [&](milliseconds t) {
      return (t >= c.gone_from && (c.back_at == 0ms || t < c.back_at)) ||
             (c.gone_again_from > 0ms && t >= c.gone_again_from && t < c.back_again_at);
    };
    fake.after_pause = [&] {
      bool there = fake.entries.contains(list_name);
      if (there && gone_at(fake_time())) fake.entries.erase(list_name);
      if (!there && !gone_at(fake_time())) {
        fake_put(list_name, "new");
        if (fake_time() < c.locked_until) holder = fake_lock(list_name);  // the other run's
      }
      if (holder && fake_time() >= c.locked_until) holder.reset();
    };
    open_list list;
    bool waited = false;
    EXPECT_EQ(take_and_read_list(list, list_name, backup_name, [&] { waited = true; }), c.result);
    EXPECT_EQ(fake_time(), c.at);
    EXPECT_EQ(waited, c.says_it_waits);
  }
}

TEST(ListProtocol, ListThatOpensForReadingOnlyWhileARunWaitsIsReadOnlyOnceItStaysSo) {
  // While another machine's replacement passes over the list, Wine on NFS can refuse to open it
  // for writing; a run that has waited on another takes such a list as read-only only once it
  // stays so, and a run that has not, at once.
  const struct {
    const char* name;
    milliseconds locked_until;  // another run holds the list until then, or 0
    milliseconds read_only_from, writable_at;
    list_lock result;
    milliseconds at;
    list_purpose purpose = list_purpose::replace;
  } cases[] = {
      {"read-only from the start", 0ms, 0ms, for_good, list_lock::not_writable, 0ms},
      {"read-only, to be read only, while a run holds its lock", 500ms, 0ms, for_good,
       list_lock::not_writable, 500ms, list_purpose::read},
      {"read-only for a moment after another run", 200ms, 200ms, 700ms, list_lock::held, 700ms},
      {"read-only for good after another run", 200ms, 200ms, for_good, list_lock::not_writable,
       2200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    fake_put(list_name, "old");
    open_file holder;
    if (c.locked_until > 0ms) holder = fake_lock(list_name);
    auto play = [&] {
      if (holder && fake_time() >= c.locked_until) holder.reset();
      fake.entries[list_name]->writable =
          fake_time() < c.read_only_from || fake_time() >= c.writable_at;
    };
    play();
    fake.after_pause = play;
    open_list list;
    EXPECT_EQ(take_and_read_list(
                  list, list_name, backup_name, [] {}, c.purpose),
              c.result);
    EXPECT_EQ(fake_time(), c.at);
  }
}

TEST(ListProtocol, ListWhoseNameAnotherClientsReplacementEmptiesForAMomentIsTaken) {
  // An NFS client renames a file that it holds open out of the way before it renames another
  // onto its name: another run's first open finds no list, the replacement may have taken the
  // name by any later moment of the look for it, and the client may still answer for a while
  // that the name is missing, while a new file beside it is not locked yet.
  const struct {
    const char* name;
    const char* moment;  // the call before which the new list takes the name; at once if null
    bool locked;
    milliseconds answered_missing_until;
  } cases[] = {
      {"renamed before the listing", "list_names ", true, 0ms},
      {"renamed before its type is looked at", "is_regular_file_at ", true, 0ms},
      {"renamed before its lock is looked at", "lock_at ", true, 0ms},
      {"answered missing after the rename, beside a file not locked yet", nullptr, false, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    const std::string theirs = "sndlist.lst.velloth-other1";
    fake_put(".nfs0001", "old");
    fake_put(theirs, "new");
    open_file their_lock = c.locked ? fake_lock(theirs) : open_file();
    auto rename = [&] {
      fake.entries[list_name] = fake.entries[theirs];
      fake.entries.erase(theirs);
      their_lock.reset();
    };
    if (c.moment == nullptr) {
      rename();
      fake_put(theirs, "next");
    }
    fake.before_call = [&](std::size_t, const std::string& what) {
      if (c.moment != nullptr && what.starts_with(c.moment) && fake.entries.count(theirs) == 1) {
        rename();
      }
      return !what.starts_with("open_following_links ") || fake_time() >= c.answered_missing_until;
    };
    open_list list;
    EXPECT_EQ(take_and_read_list(list, list_name, backup_name, [] {}), list_lock::held);
    EXPECT_EQ(list.bytes, "new");
  }
}

TEST(ListProtocol, BackupIsReplacedOnlyOnceTheListCanBeToo) {
  // Where renames need a closed target, another program that holds the list open, with every
  // sharing mode, keeps it from being replaced, and a backup that is the list itself can be
  // replaced only once the list is closed.
  const struct {
    const char* name;
    std::function<open_file()> lay_out;  // what it returns stays open during the save
    replacement result;                  // where renames need a closed target
    const char* backup;
  } cases[] = {
      {"another program holds the list open", [] { return fake_open(list_name); },
       replacement::list_failed, "earlier backup"},
      {"the backup is a hard link to the list",
       [] {
         fake.entries[backup_name] = fake.entries[list_name];
         return open_file();
       },
       replacement::done, "old"},
      {"the backup is a symbolic link to the list",
       [] {
         fake_put(backup_name, "");
         fake.entries[backup_name]->link_target = list_name;
         return open_file();
       },
       replacement::done, "old"},
  };
  for (const fake_system& system : systems) {
    bool renames_onto_open_files = system.renames_onto_open_files;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + system.name);
      open_list list;
      take_the_old_list(list, renames_onto_open_files, system.links);
      open_file held = c.lay_out();
      replacement result = save(list);
      held.reset();
      bool done = renames_onto_open_files || c.result == replacement::done;
      EXPECT_EQ(result, done ? replacement::done : c.result);
      EXPECT_EQ(fake_content(list_name), done ? "new" : "old");
      EXPECT_EQ(fake_content(backup_name), done ? "old" : c.backup);
      EXPECT_FALSE(has_temporary_files()) << fake_listing();
    }
  }
}

// Where the list may have a second name, that is the backup: nothing is written for it, and the
// old list's file lives on under the backup's name. Elsewhere the backup is a copy.
TEST(ListProtocol, BackupIsTheOldListsOwnFileWhereItCanHaveASecondName) {
  const struct {
    const char* name;
    fake_system system;
    bool linux_smb_mount, backup_is_the_list, linked;
  } cases[] = {
      {"POSIX", systems[0], false, false, true},
      {"a system without second names", systems[1], false, false, false},
      {"Windows", systems[2], false, false, false},
      // Whose server refuses a rename onto a file that is open anywhere: the list would be.
      {"an SMB share that Linux mounts", systems[0], true, false, false},
      // A rename onto another name of the same file leaves both names as they are.
      {"a backup that is a hard link to the list already", systems[0], false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_list list;
    take_the_old_list(list, c.system.renames_onto_open_files, c.system.links);
    fake.linux_smb_mount = c.linux_smb_mount;
    if (c.backup_is_the_list) fake.entries[backup_name] = fake.entries[list_name];
    std::shared_ptr<fake_node> old_list = fake.entries[list_name];
    ASSERT_EQ(save(list), replacement::done);
    EXPECT_EQ(fake.entries[backup_name] == old_list, c.linked);
    bool backup_written = std::any_of(fake.calls.begin(), fake.calls.end(), [](const auto& call) {
      return call.starts_with("write_some sndlist.bak.velloth-");
    });
    EXPECT_NE(backup_written, c.linked);
    EXPECT_EQ(fake_content(backup_name), "old");
    EXPECT_EQ(fake_content(list_name), "new");
    EXPECT_EQ(fake_listing(), "sndlist.bak sndlist.lst");
  }
}

// A run killed after it gave the list a second name for the backup leaves that name, which the
// next run's own lock on the list shows locked: it is removed at once, as any killed run's
// leftover is, and the list is as it was.
TEST(ListProtocol, SecondNameOfTheListThatAKilledRunLeftIsRemovedAtOnce) {
  reset_fake();
  fake.links = true;
  fake_put(list_name, "old");
  fake.entries["sndlist.bak.velloth-Ab3xY9"] = fake.entries[list_name];
  open_list list;
  ASSERT_EQ(take_and_read_list(list, list_name, backup_name, [] {}), list_lock::held);
  EXPECT_EQ(fake_time(), 0ms);
  EXPECT_EQ(list.bytes, "old");
  EXPECT_EQ(fake_listing(), "sndlist.lst");
}

TEST(ListProtocol, TemporaryFileThatVanishesWhileTheSweepLooksAtItKeepsTheListBusy) {
  // Another run renames its new list into place while this run's sweep looks at it. An SMB
  // client may still answer the list's name with the replaced file's cached attributes, and may
  // show the renamed file unlocked: only the vanished file tells that the list taken is the old
  // one.
  const struct {
    const char* name;
    const char* moment;  // the call before which it is renamed into place
    bool lock_shown;
  } cases[] = {
      {"gone before its lock is looked at", "lock_at ", true},
      {"shown unlocked, and gone before it is removed", "remove_at ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake(false);
    fake_put(list_name, "old");
    const std::string theirs = "sndlist.lst.velloth-other1";
    fake_put(theirs, "theirs");
    open_file their_lock = c.lock_shown ? fake_lock(theirs) : open_file();
    file_identity old{1, fake.entries[list_name]->index};
    fake.before_call = [&](std::size_t, const std::string& what) {
      if (what == c.moment + theirs) {
        fake.entries[list_name] = fake.entries[theirs];
        fake.entries.erase(theirs);
        fake.stale_identities[list_name] = old;
      }
      return true;
    };
    open_list list;
    replacement_watch watch;
    EXPECT_EQ(try_to_take_list(list, list_name, backup_name, watch), list_lock::busy);
    fake.before_call = nullptr;
    EXPECT_EQ(fake_content(list_name), "theirs");
  }
}

TEST(ListProtocol, RunThatStoodStillWithTheListClosedNeverRenamesOverAnotherThatWentOn) {
  // A run that closed the list for its rename and then stood still beyond five seconds may find
  // that another run has taken the list meanwhile: it must leave the list to that run, which
  // may be about to write what it saw. A leftover that its own take left alone is no such run.
  const struct {
    const char* name;
    bool leftover;                   // a locked leftover lies beside the list from the start
    std::function<open_file()> act;  // another run, right after the backup's rename
    bool lets_go;                    // it lets go of what it holds once this run has paused
    replacement result;
  } cases[] = {
      {"another run has taken the list's lock", false, [] { return fake_lock(list_name); }, false,
       replacement::list_failed},
      {"another run tries the list's lock for a moment", false, [] { return fake_lock(list_name); },
       true, replacement::done},
      {"another run's new list stands locked beside it", false,
       [] {
         fake_put("sndlist.lst.velloth-bbbbbb", "theirs");
         return fake_lock("sndlist.lst.velloth-bbbbbb");
       },
       false, replacement::list_failed},
      {"only the leftover that the take left alone", true, [] { return open_file(); }, false,
       replacement::done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake(false);
    fake_put(list_name, "old");
    fake_put(backup_name, "earlier backup");
    open_file leftover;
    if (c.leftover) {
      fake_put("sndlist.lst.velloth-aaaaaa", "");
      leftover = fake_lock("sndlist.lst.velloth-aaaaaa");
    }
    open_list list;
    ASSERT_EQ(take_and_read_list(list, list_name, backup_name, [] {}), list_lock::held);
    open_file other;
    bool backed_up = false;
    bool acted = false;
    fake.before_call = [&](std::size_t, const std::string& what) {
      if (backed_up && !acted) {
        fake.now += 6s;  // this run stands still, and the other goes on past its new list
        other = c.act();
        acted = true;
      }
      backed_up = backed_up || what == "rename_onto_closed_file sndlist.bak";
      return true;
    };
    fake.after_pause = [&] {
      if (c.lets_go) other.reset();
    };
    EXPECT_EQ(save(list), c.result);
    fake.before_call = nullptr;
    fake.after_pause = nullptr;
    EXPECT_EQ(fake_content(list_name), c.result == replacement::done ? "new" : "old");
  }
}

// Each answer that a service can give besides going ahead or failing, as the systems give it: a
// refusal for now is waited out for a moment, a replacement passing over the list is waited for,
// a short transfer goes on, and a rename that cannot replace an open file replaces a closed one.
TEST(ListProtocol, EachAnswerOfAServiceIsMetAsItMeans) {
  const struct {
    const char* name;
    const char* call;  // the calls that answer so, by the start of their names
    fake_answer::kind_t answer;
    int times;  // how many of those calls answer so, the first ones
    list_lock taken = list_lock::held;
    replacement saved = replacement::done;
    bool renames_onto_open_files = true;
    bool linux_smb_mount = false;
  } cases[] = {
      {"an open that another program refuses for a moment", "open_following_links sndlist.lst",
       fake_answer::not_now, 3},
      {"and for good: for writing, then for reading", "open_following_links sndlist.lst",
       fake_answer::not_now, 1000, list_lock::missing},
      {"an open that a replacement passes over", "open_following_links sndlist.lst",
       fake_answer::passing, 2},
      {"a read that one passes over reads the new list", "read_at sndlist.lst",
       fake_answer::passing, 1},
      {"and the size it reports", "reported_size sndlist.lst", fake_answer::passing, 1},
      {"a read that gives less than it could", "read_at sndlist.lst", fake_answer::short_io, 1000},
      {"a size that is off for a moment, as an SMB client's while another replaces the list",
       "reported_size sndlist.lst", fake_answer::short_io, 3},
      {"a file that yields more than it reports, and may never end", "reported_size sndlist.lst",
       fake_answer::short_io, 1000, list_lock::missing},
      {"a write that puts less", "write_some sndlist.", fake_answer::short_io, 1000},
      {"a write that fails", "write_some sndlist.lst.velloth-", fake_answer::fail, 1,
       list_lock::held, replacement::list_failed},
      {"a list without record locks", "try_lock sndlist.lst", fake_answer::unsupported, 1,
       list_lock::unsupported},
      {"a lock that another run holds for a moment", "try_lock sndlist.lst", fake_answer::not_now,
       2},
      {"a rename onto the open list that the system cannot make", "rename_open_file sndlist.lst",
       fake_answer::unsupported, 1},
      {"one that another program's open refuses", "rename_open_file sndlist.lst",
       fake_answer::not_now, 1},
      {"one that the folder forbids (a sticky folder's owner rule)", "rename_open_file sndlist.lst",
       fake_answer::fail, 1, list_lock::held, replacement::list_failed},
      {"a rename onto the closed list that an SMB server refuses while its name is pending "
       "deletion",
       "rename_onto_closed_file sndlist.lst", fake_answer::fail, 2, list_lock::held,
       replacement::done, false, true},
      {"the same failure anywhere else", "rename_onto_closed_file sndlist.lst", fake_answer::fail,
       1, list_lock::held, replacement::list_failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake(c.renames_onto_open_files);
    fake.linux_smb_mount = c.linux_smb_mount;
    fake_put(list_name, "old");
    fake_put(backup_name, "earlier backup");
    int answered = 0;
    fake.before_call = [&](std::size_t, const std::string& what) -> fake_answer {
      if (!what.starts_with(c.call) || answered == c.times) return true;
      ++answered;
      return c.answer;
    };
    open_list list;
    ASSERT_EQ(take_and_read_list(list, list_name, backup_name, [] {}), c.taken);
    if (c.taken != list_lock::held) {
      EXPECT_EQ(fake_content(list_name), "old");
      continue;
    }
    EXPECT_EQ(list.bytes, "old");
    EXPECT_EQ(save(list), c.saved);
    fake.before_call = nullptr;
    bool done = c.saved == replacement::done;
    EXPECT_EQ(fake_content(list_name), done ? "new" : "old");
    EXPECT_EQ(fake_content(backup_name), done ? "old" : "earlier backup");
    EXPECT_FALSE(has_temporary_files()) << fake_listing();
  }
}

// A reader's shared lock on the runs' byte is a lock like a run's: runs wait until it lets go.
TEST(ListProtocol, ReadersSharedLockKeepsARunWaitingUntilItLetsGo) {
  for (list_purpose purpose : {list_purpose::replace, list_purpose::read}) {
    reset_fake();
    fake_put(list_name, "old");
    open_file reader = fake_share_lock(list_name);
    fake.after_pause = [&] {
      if (fake_time() >= 1500ms) reader.reset();
    };
    open_list list;
    int waited = 0;
    EXPECT_EQ(take_and_read_list(
                  list, list_name, backup_name, [&] { ++waited; }, purpose),
              list_lock::held);
    EXPECT_GE(fake_time(), 1500ms);
    EXPECT_EQ(waited, 1);
    fake.after_pause = nullptr;
  }
}

// A list reached through a link lies in another folder: its leftovers and its new list are
// there, the backup's are in the working directory, and the link stays a link.
TEST(ListProtocol, ListReachedThroughALinkIsReplacedInItsFolderAndBackedUpInTheWorkingOne) {
  reset_fake();
  const std::string target = std::string(fake_elsewhere) + "real.lst";
  fake_put(target, "old");
  fake_put(list_name, "");
  fake.entries[list_name]->link_target = target;
  fake_put(target + ".velloth-Ab3xY9", "a killed run's list");
  fake_put(std::string(backup_name) + ".velloth-Ab3xY9", "a killed run's backup");
  fake_put(std::string(fake_elsewhere) + "sndlist.bak.velloth-Ab3xY9", "somebody else's");
  open_list list;
  ASSERT_EQ(take_and_read_list(list, list_name, backup_name, [] {}), list_lock::held);
  EXPECT_EQ(list.name, "real.lst");
  EXPECT_EQ(save(list), replacement::done);
  EXPECT_EQ(fake_listing(),
            "elsewhere/real.lst elsewhere/sndlist.bak.velloth-Ab3xY9 "
            "sndlist.bak sndlist.lst");
  EXPECT_EQ(fake.entries[list_name]->link_target, target);
  EXPECT_EQ(fake_content(target), "new");
  EXPECT_EQ(fake_content(backup_name), "old");
  // After the list's rename: its folder flushed for it, and both again once the replaced list is
  // closed, which frees its space (FAT).
  auto after = fake.calls.begin() +
               static_cast<std::ptrdiff_t>(index_of(fake.calls, "rename_open_file " + target));
  EXPECT_EQ(std::count(after, fake.calls.end(), "flush_folder elsewhere/"), 2);
  EXPECT_EQ(std::count(after, fake.calls.end(), "flush_folder ."), 1);
}

}  // namespace
