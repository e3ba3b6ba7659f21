// End-to-end cases of what may stand where the list goes, or lead to it: special files,
// links, a link swapped in while a run goes on, names that Windows reads as devices, a deep
// working directory, and what the list keeps of its owner, group, mode and ACL. They also run
// against the Windows program, under Wine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "support/end_to_end_posix.h"

namespace fs = std::filesystem;

namespace {

TEST_F(Velloth, ListThatIsNotARegularFileCountsAsMissingAndNeverBlocks) {
  struct {
    const char* name;
    std::function<void()> lay_out;
  } lists[] = {
      {"FIFO", [] { ASSERT_EQ(mkfifo("sndlist.lst", 0644), 0); }},
      {"socket", [] { close(bound_socket("sndlist.lst")); }},
      {"directory", [] { fs::create_directory("sndlist.lst"); }},
      // A "regular" file that yields more than its size, for ever.
      {"link to a file that never ends",
       [] { fs::create_symlink("/proc/self/pagemap", "sndlist.lst"); }},
  };
  write_file("bell.acm", acm_header(12));
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    fs::remove("sndlist.lst");
    list.lay_out();
    started_program started = start_velloth();
    program_run result = wait_at_most(started, 10);
    EXPECT_EQ(result.output, missing_list);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(directory_listing(), "bell.acm sndlist.lst");
  }
}

TEST_F(Velloth, ListReachedThroughALinkIsRewrittenAtItsTargetWithItsModeAndOwner) {
  fs::create_directory("lists");
  write_file("lists/sounds.lst", three_sounds);
  write_file("lists/sounds.lst.velloth-Ab3xY9", "what a killed run left beside the list");
  fs::permissions("lists/sounds.lst", fs::perms(0640));
  // Windows has permission bits only as the read-only attribute.
  bool as_root = geteuid() == 0 && !runs_under_wine();
  if (as_root) {
    ASSERT_EQ(chown("lists/sounds.lst", 1234, 5678), 0);
  }
  fs::create_symlink("lists/sounds.lst", "sndlist.lst");
  write_file("bell.acm", acm_header(12));

  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_TRUE(fs::is_symlink("sndlist.lst"));
  EXPECT_EQ(read_file("lists/sounds.lst"), four_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
  struct stat status;
  ASSERT_EQ(stat("lists/sounds.lst", &status), 0);
  if (!runs_under_wine()) {
    EXPECT_EQ(status.st_mode & 07777, 0640u);
  }
  if (as_root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator("lists"), fs::directory_iterator()), 1);
}

TEST_F(Velloth, LinkSwappedInAfterTheLoadIsNeverWrittenThrough) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  if (runs_under_wine()) GTEST_SKIP() << "strace counts Wine's own calls too";
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  write_file("notes.txt", "someone's private notes");
  fs::permissions("notes.txt", fs::perms(0600));
  // The run stalls once it has loaded the list, while it makes the backup.
  started_program started =
      start_velloth({.command_prefix = {"strace", "-f", "-o", "/dev/null", "-e",
                                        "inject=fchmod:delay_enter=1000000:when=1"}});
  ASSERT_TRUE(reaches_temporary_file(started, "sndlist.bak")) << "the run ended early";
  fs::create_symlink("notes.txt", "swapped");
  fs::rename("swapped", "sndlist.lst");

  program_run result = wait_for(started);
  EXPECT_EQ(result.output, banner + loaded + write_refused);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("notes.txt"), "someone's private notes");
  EXPECT_TRUE(fs::is_symlink("sndlist.lst"));
  EXPECT_EQ(left_behind({"bell.acm", "notes.txt", "sndlist.lst", "sndlist.bak"}),
            std::vector<std::string>{});
}

TEST_F(Velloth, SoundsNamedLikeDevicesAreFilesLikeAnyOther) {
  write_file("sndlist.lst", "0");
  for (const char* name : {"aux.acm", "con.acm", "nul.acm", "prn.acm", "com1.acm", "lpt1.acm"}) {
    write_file(name, acm_header(1));
  }
  // Opened by its plain name on Windows, aux.acm would be the serial port, which can block.
  started_program started = start_velloth();
  program_run result = wait_at_most(started, 30);
  EXPECT_EQ(result.output, banner + loaded + "6 record(s) updated.\n");
  EXPECT_EQ(
      read_file("sndlist.lst"),
      crlf_lines({"6",  "aux.acm", "2", "8",        "2", "com1.acm", "2", "8",       "4", "con.acm",
                  "2",  "8",       "6", "lpt1.acm", "2", "8",        "8", "nul.acm", "2", "8",
                  "10", "prn.acm", "2", "8",        "12"}));
}

TEST_F(Velloth, DeepWorkingDirectoryIsNoObstacle) {
  // Deeper than PATH_MAX on Linux; on Windows, where no working directory may be as long as
  // MAX_PATH, deep enough that the temporary files' paths pass it.
  const std::size_t depth = runs_under_wine() ? 250 : 4200;
  std::size_t length = scratch.string().size();
  for (int level = 0; length < depth; ++level) {
    std::string name(std::min<std::size_t>(60, depth - length), 'd');
    fs::create_directory(name);
    fs::current_path(name);
    length += 1 + name.size();
  }
  write_file("sndlist.lst", three_sounds);
  write_file("sndlist.bak", older_backup);
  write_file("bell.acm", acm_header(12));

  program_run result = run();
  EXPECT_EQ(result.output, updated);
  EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
  EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"}), std::vector<std::string>{});
  fs::current_path(scratch);
  // std::filesystem cannot name what lies deeper than PATH_MAX; rm walks down by directory.
  ASSERT_EQ(std::system(("rm -rf " + (scratch / "d").string() + "*").c_str()), 0);
}

// The words that run a command as `uid`, with the group `gid` and the supplementary `groups`.
std::vector<std::string> as_user(int uid, int gid, const std::string& groups) {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

std::string access_acl(const char* name) {
  char value[256];
  ssize_t size = getxattr(name, "system.posix_acl_access", value, sizeof value);
  return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}

struct shared_list {
  const char* name;
  mode_t mode;      // the list's, laid out with the owner 2001 and the group 3000
  const char* acl;  // setfacl's words for the list's ACL, or ""
  std::vector<std::vector<std::string>> runs;  // who runs the program, one after the other
  uid_t owner;                                 // the list's and the backup's after the last run
};

const shared_list shared_lists[] = {
    {"a root run, then the owner's", 0644, "", {{}, as_user(2001, 2001, "3000")}, 2001},
    // Only root may hand a file to another owner: the list becomes the teammate's, but stays in
    // the group, so the owner may still write it.
    {"a teammate's run, then the owner's",
     0664,
     "",
     {as_user(2002, 2002, "3000"), as_user(2001, 2001, "3000")},
     2001},
    {"a list with the setuid and setgid bits", 06664, "", {as_user(2001, 2001, "3000")}, 2001},
    {"a list whose ACL lets one more user write",
     0640,
     "u:65534:rw-",
     {as_user(2001, 2001, "3000")},
     2001},
};

// Why the program cannot run here as other users, on files that root lays out; "" when it can.
std::string why_other_users_cannot_run() {
  if (geteuid() != 0) return "laying out other users' files needs root";
  if (std::system("setpriv --reuid=2001 --regid=2001 --clear-groups test -x " VELLOTH_EXE) != 0) {
    return "other users cannot run the program here";
  }
  return "";
}

TEST_F(Velloth, ListAndBackupKeepTheListsGroupModeAndAclAndItsOwnerWherePossible) {
  if (runs_under_wine()) GTEST_SKIP() << "Windows files have attributes and a DACL instead";
  if (std::string why = why_other_users_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  for (const auto& list : shared_lists) {
    SCOPED_TRACE(list.name);
    fs::path row = scratch / std::to_string(&list - shared_lists);
    fs::create_directory(row);
    fs::permissions(row, fs::perms(0777));
    fs::current_path(row);
    write_file("sndlist.lst", three_sounds);
    write_file("bell.acm", acm_header(12));
    ASSERT_EQ(chown("sndlist.lst", 2001, 3000), 0);
    ASSERT_EQ(chmod("sndlist.lst", list.mode), 0);
    if (*list.acl != '\0' &&
        std::system(("setfacl -m " + std::string(list.acl) + " sndlist.lst 2>/dev/null").c_str()) !=
            0) {
      std::cout << "[ SKIPPED  ] " << list.name << ": no ACLs here\n";
      continue;
    }
    struct stat before;
    ASSERT_EQ(stat("sndlist.lst", &before), 0);
    std::string acl = access_acl("sndlist.lst");

    for (const auto& user : list.runs) {
      // A sound that changed since the last run, so that each run replaces the list.
      write_file("bell.acm", acm_header(12 + static_cast<std::uint32_t>(&user - &list.runs[0])));
      program_run result = run({.command_prefix = user});
      EXPECT_EQ(result.output, updated);
    }
    for (const char* name : {"sndlist.lst", "sndlist.bak"}) {
      SCOPED_TRACE(name);
      struct stat after;
      ASSERT_EQ(stat(name, &after), 0);
      EXPECT_EQ(after.st_uid, list.owner);
      EXPECT_EQ(after.st_gid, 3000u);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      EXPECT_EQ(access_acl(name), acl);
    }
  }
}

// The names of `name`'s user.* extended attributes.
std::set<std::string> user_attributes(const char* name) {
  char names[65536];
  ssize_t size = listxattr(name, names, sizeof names);
  std::set<std::string> found;
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    if (std::string_view(names + at).starts_with("user.")) found.insert(names + at);
  }
  return found;
}

// Sets 40-byte user.* attributes on `name` until its file system has no room for another.
void fill_attribute_space(const char* name) {
  std::string value(40, 'v');
  for (int i = 0;
       setxattr(name, ("user.a" + std::to_string(i)).c_str(), value.data(), value.size(), 0) == 0;
       ++i) {
  }
}

// What the list and its backup keep of the list's ACL and extended attributes where they cannot
// simply be copied: a file system without ACLs, a folder whose default ACL the new files would
// inherit, attribute space that the copy must not need more of.
struct metadata_case {
  const char* name;
  // Lays out the row's folder, its sndlist.lst and bell.acm; returns why it cannot, or "".
  std::function<std::string(run_conditions&)> lay_out;
  std::function<void(const program_run&)> check;
};

// The list with an attribute, on a file system that has them, and an earlier backup; returns
// why it cannot be laid out here, or "".
std::string lay_out_an_attribute() {
  if (std::string why = mount_here("ext4", "-b 1024"); !why.empty()) return why;
  write_file("sndlist.lst", three_sounds);
  write_file("sndlist.bak", older_backup);
  write_file("bell.acm", acm_header(12));
  if (setxattr("sndlist.lst", "user.note", "kept", 4, 0) != 0) return "no user attributes";
  return "";
}

void expect_refused(const program_run& result, const std::string& message) {
  EXPECT_EQ(result.output, banner + loaded + message);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), older_backup);
}

using ListMetadata = scratch_rows_test;

TEST_F(ListMetadata, IsKeptWhereItCanBeAndNeverWidenedOrSilentlyDropped) {
  if (runs_under_wine()) GTEST_SKIP() << "Windows files have attributes and a DACL instead";
  if (geteuid() != 0) GTEST_SKIP() << "the rows mount file systems, which needs root";
  std::set<std::string> attributes;  // the list's before the run, where a row needs them
  const metadata_case cases[] = {
      {"working folder without ACLs, list with a named user's ACL elsewhere",
       [this](run_conditions&) {
         write_file(scratch / "acl.lst", three_sounds);
         fs::permissions(scratch / "acl.lst", fs::perms(0640));
         std::string acl = "setfacl -m u:2001:rw,g::r,m::rw " + (scratch / "acl.lst").string();
         if (std::system((acl + " 2>/dev/null").c_str()) != 0) return std::string("no ACLs here");
         if (std::string why = mount_here("ramfs", ""); !why.empty()) return why;
         fs::create_symlink(scratch / "acl.lst", "sndlist.lst");
         write_file("bell.acm", acm_header(12));
         return std::string();
       },
       [this](const program_run& result) {
         EXPECT_EQ(result.output, updated);
         EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
         // No group may read more than the ACL let the owning group: read only.
         struct stat backup;
         ASSERT_EQ(stat("sndlist.bak", &backup), 0);
         EXPECT_EQ(backup.st_mode & 0777, 0640u);
         EXPECT_NE(access_acl((scratch / "acl.lst").c_str()), "");
       }},
      {"folder with a default ACL, list without one",
       [](run_conditions&) {
         write_file("sndlist.lst", three_sounds);
         fs::permissions("sndlist.lst", fs::perms(0644));
         write_file("bell.acm", acm_header(12));
         if (std::system("setfacl -d -m u:2001:rwx,g::rwx . 2>/dev/null") != 0) {
           return std::string("no ACLs here");
         }
         return std::string();
       },
       [](const program_run& result) {
         EXPECT_EQ(result.output, updated);
         for (const char* name : {"sndlist.lst", "sndlist.bak"}) {
           SCOPED_TRACE(name);
           EXPECT_EQ(access_acl(name), "");
           EXPECT_EQ(fs::status(name).permissions(), fs::perms(0644));
         }
       }},
      {"attributes that fill their file system, in a folder with a default ACL",
       [&attributes](run_conditions&) {
         if (std::string why = mount_here("ext4", "-b 1024"); !why.empty()) return why;
         write_file("sndlist.lst", three_sounds);
         write_file("bell.acm", acm_header(12));
         fill_attribute_space("sndlist.lst");
         attributes = user_attributes("sndlist.lst");
         if (attributes.size() < 2) return std::string("no user attributes");
         if (std::system("setfacl -d -m u:2001:rwx,g::rwx . 2>/dev/null") != 0) {
           return std::string("no ACLs here");
         }
         return std::string();
       },
       [&attributes](const program_run& result) {
         EXPECT_EQ(result.output, updated);
         EXPECT_EQ(user_attributes("sndlist.lst"), attributes);
         EXPECT_EQ(user_attributes("sndlist.bak"), attributes);
       }},
      {"an attribute that cannot be copied to the backup", copying([](run_conditions& c) {
         if (std::string why = lay_out_an_attribute(); !why.empty()) return why;
         return injecting("fsetxattr:error=ENOSPC:when=1")(c);
       }),
       [](const program_run& result) { expect_refused(result, backup_refused); }},
      // The backup is the old list's own file, which keeps what it has.
      {"an attribute that cannot be copied to the new list",
       [](run_conditions& c) {
         if (std::string why = lay_out_an_attribute(); !why.empty()) return why;
         return injecting("fsetxattr:error=ENOSPC:when=1")(c);
       },
       [](const program_run& result) { expect_refused(result, write_refused); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enter_row();
    run_conditions conditions;
    if (std::string why = c.lay_out(conditions); !why.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
      continue;
    }
    program_run result = run(conditions);
    c.check(result);
    EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak", "lost+found"}),
              std::vector<std::string>{});
  }
}

// Sets fs.protected_symlinks for as long as it lives, and then puts back what was set.
struct protected_symlinks_setting {
  explicit protected_symlinks_setting(const char* value) {
    std::ifstream("/proc/sys/fs/protected_symlinks") >> was;
    std::ofstream(path) << value;
  }
  ~protected_symlinks_setting() { std::ofstream(path) << was; }
  bool took(const char* value) const {
    std::string now;
    std::ifstream(path) >> now;
    return now == value;
  }

  static constexpr const char* path = "/proc/sys/fs/protected_symlinks";
  std::string was;
};

// In a sticky, world-writable folder the kernel follows no link that belongs to neither the
// follower nor the folder's owner: a co-user's link to the victim's file must give the missing
// list's message at once, neither a wait for a lock nobody holds nor a write through the link.
TEST_F(Velloth, PlantedLinkThatTheKernelWouldNotFollowIsNoList) {
  if (runs_under_wine()) GTEST_SKIP() << "the Windows build opens the list through the kernel";
  if (std::string why = why_other_users_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  protected_symlinks_setting protection("1");
  if (!protection.took("1")) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  fs::permissions(scratch, fs::perms(0755));
  fs::create_directory("victim");
  write_file("victim/notes", "0\r\n");
  ASSERT_EQ(chown("victim", 2001, 2001), 0);
  ASSERT_EQ(chown("victim/notes", 2001, 2001), 0);
  fs::create_directory("shared");
  fs::permissions("shared", fs::perms(01777));
  fs::create_symlink("../victim/notes", "shared/sndlist.lst");
  ASSERT_EQ(lchown("shared/sndlist.lst", 2002, 2002), 0);
  write_file("shared/bell.acm", acm_header(12));
  fs::current_path("shared");

  started_program started = start_velloth({.command_prefix = as_user(2001, 2001, "")});
  program_run result = wait_at_most(started, 10);
  EXPECT_EQ(result.output, missing_list);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("../victim/notes"), "0\r\n");
  EXPECT_EQ(directory_listing(), "bell.acm sndlist.lst");
}

// In a sticky folder only a file's owner may rename onto it: a co-user's list refuses the
// rename that the backup's has gone before, and the earlier backup must come back.
TEST_F(Velloth, ListThatTheStickyFolderKeepsFromBeingRenamedOntoCostsNoEarlierBackup) {
  if (runs_under_wine()) GTEST_SKIP() << "Windows has no sticky folders";
  if (std::string why = why_other_users_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(scratch, fs::perms(01777));
  write_file("sndlist.lst", three_sounds);
  ASSERT_EQ(chown("sndlist.lst", 2002, 2002), 0);
  fs::permissions("sndlist.lst", fs::perms(0666));
  write_file("sndlist.bak", older_backup);
  ASSERT_EQ(chown("sndlist.bak", 2001, 2001), 0);
  write_file("bell.acm", acm_header(12));

  started_program started = start_velloth({.command_prefix = as_user(2001, 2001, "")});
  program_run result = wait_at_most(started, 10);
  EXPECT_EQ(result.output, banner + loaded + write_refused);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), older_backup);
  EXPECT_EQ(directory_listing(), "bell.acm sndlist.bak sndlist.lst");
}

// A file that reports fewer bytes than a header holds cannot be a sound, and is never read: the
// files of /proc report none, and reading some of them takes what they hold (the kernel's log).
TEST_F(Velloth, FileThatReportsTooFewBytesForAHeaderIsNeverRead) {
  if (runs_under_wine()) GTEST_SKIP() << "strace would see Wine's own reads";
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  fs::create_symlink("/proc/self/status", "status.acm");
  program_run result =
      run({.command_prefix = {"strace", "-f", "-y", "-e", "trace=read", "-o", "../reads.log"}});
  EXPECT_EQ(result.output, updated);
  std::ifstream log("../reads.log");
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find("/status>"), std::string::npos) << line;
  }
  fs::remove("../reads.log");
}

// The kernel follows 40 links in a row, and no more: so does the program.
TEST_F(Velloth, ListAtTheEndOfAsManyLinksAsTheKernelFollowsIsFound) {
  // Windows follows reparse points by its own rules, and Wine by a shorter limit of its own.
  if (runs_under_wine()) GTEST_SKIP() << "the kernel's limit is the Linux program's";
  struct {
    int links;
    bool found;
  } chains[] = {{39, true}, {40, true}, {41, false}};
  for (const auto& chain : chains) {
    SCOPED_TRACE(std::to_string(chain.links) + " links");
    fs::path row = scratch / std::to_string(chain.links);
    fs::create_directory(row);
    fs::current_path(row);
    write_file("list", three_sounds);
    write_file("bell.acm", acm_header(12));
    // sndlist.lst -> link2 -> ... -> link<links> -> list
    for (int link = 1; link <= chain.links; ++link) {
      std::string name = link == 1 ? "sndlist.lst" : "link" + std::to_string(link);
      fs::create_symlink(link == chain.links ? "list" : "link" + std::to_string(link + 1), name);
    }
    program_run result = run();
    EXPECT_EQ(result.output, chain.found ? updated : missing_list);
    EXPECT_EQ(read_file("list"), chain.found ? four_sounds : three_sounds);
  }
}

// A list that the user may write, in a folder that the user may not: the list cannot be
// replaced, so the backup must stay as it was.
TEST_F(Velloth, ListThatCannotBeReplacedLeavesTheBackupAsItWas) {
  if (runs_under_wine()) GTEST_SKIP() << "Wine as root writes into any folder";
  if (std::string why = why_other_users_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(scratch, fs::perms(0777));
  fs::create_directory("lists");
  write_file("lists/sound.lst", three_sounds);
  ASSERT_EQ(chown("lists/sound.lst", 2001, 2001), 0);
  fs::permissions("lists", fs::perms(0755));
  fs::create_symlink("lists/sound.lst", "sndlist.lst");
  write_file("sndlist.bak", older_backup);
  ASSERT_EQ(chown("sndlist.bak", 2001, 2001), 0);
  write_file("bell.acm", acm_header(12));

  program_run result = run({.command_prefix = as_user(2001, 2001, "")});
  EXPECT_EQ(result.output, banner + loaded + write_refused);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("lists/sound.lst"), three_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), older_backup);
  EXPECT_EQ(directory_listing(), "bell.acm lists sndlist.bak sndlist.lst");
}

TEST_F(Velloth, SpecialFilesNamedLikeSoundsDoNotStopTheRun) {
  if (runs_under_wine()) GTEST_SKIP() << "Windows has no FIFOs, sockets or permission bits";
  write_file("sndlist.lst", "0");
  write_file("bell.acm", acm_header(12));
  ASSERT_EQ(mkfifo("pipe.acm", 0644), 0);  // opening it would block the run
  int listening = bound_socket("socket.acm");
  fs::create_symlink("nowhere.acm", "dangling.acm");
  fs::create_directory("folder");
  write_file("folder/inner.acm", acm_header(1));
  fs::create_directory_symlink("folder", "linked.acm");
  write_file("secret.acm", acm_header(2));
  fs::permissions("secret.acm", fs::perms::none);
  // The run must be able to write the list and its backup as whoever it runs as.
  fs::permissions("sndlist.lst", fs::perms(0666));
  fs::permissions(scratch, fs::perms(0777));
  std::optional<run_conditions> unprivileged = unprivileged_run();
  if (!unprivileged) GTEST_SKIP() << "cannot run the program as a user that permissions bind";
  std::string can_read = "test -r secret.acm";
  for (auto word = unprivileged->command_prefix.rbegin();
       word != unprivileged->command_prefix.rend(); ++word) {
    can_read = *word + " " + can_read;
  }
  ASSERT_NE(std::system(can_read.c_str()), 0) << "secret.acm is readable to the program's user";

  program_run result = run(*unprivileged);
  close(listening);
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file("sndlist.lst"), crlf_lines({"1", "bell.acm", "24", "8", "2"}));
}

}  // namespace
