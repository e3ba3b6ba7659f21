// The few operating-system services the program needs, behind one OS-neutral interface.
// Each operating system has its own implementation file; CMake picks the one that is built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// What open_sound_list got.
enum class list_lock {
  held,          // open and locked, and the name still leads to that very file
  busy,          // another run holds the lock, or is replacing the list: try again
  not_writable,  // open for reading only: the user may not write it, or another program holds it
  unsupported,   // open for reading only: its file system has no record locks
  missing,       // no regular file opens under the name
};

/// Opens the working directory's list `name`, following symbolic links to the file they end at,
/// and tries, without waiting, to take the lock that every run of either build takes on it, on
/// any machine that shares the folder: a record lock on one byte far beyond any list's end, so
/// that readers are never blocked. The list stays open (locked when held) until the next call
/// or the end of the process.
list_lock open_sound_list(std::string_view name);

/// Removes, while the list is held, what killed runs left: temporary files of the list beside
/// it, and of `backup_name` in the working directory; only regular files, never a link or what
/// it leads to. Adds to `live` the names of those that are still locked: another run's, which
/// may be replacing the list right now.
void remove_leftover_temporary_files(std::string_view backup_name, std::vector<std::string>& live);

/// Adds to `live` the names of the locked temporary files of `name` in the working directory,
/// removing nothing: for a list that is missing, perhaps for the moment of its replacement.
void find_live_temporary_files(std::string_view name, std::vector<std::string>& live);

/// Closes the open list, and so gives up its lock: a list that is being replaced must not be held
/// open meanwhile, since Windows will not rename onto an open file.
void close_sound_list();

/// Reads the whole of the open list into `bytes`. False when it cannot be read, or yields more
/// or fewer bytes than the size it reports: such a file is no list to trust.
bool read_open_sound_list(std::string& bytes);

/// True when the name that the list was opened by still leads to the very file that is open.
bool open_sound_list_is_in_place();

/// True when the held list can be replaced: it is in place, and (on Windows) the user may delete
/// it and no other program holds it without the delete sharing that a rename needs, waiting a
/// moment for one that opens it only briefly.
bool open_sound_list_can_be_replaced();

/// What back_up_and_replace_open_sound_list could not do.
enum class replacement {
  done,
  backup_failed,  // nothing changed
  list_failed,    // nothing changed, or (after the backup was in place) only the backup
};

/// Makes `backup_name`, a file of the working directory, a complete copy of the held list, then
/// replaces the list with `bytes`, each by one rename, in its own directory (the list's: a link's
/// target's), of a complete, flushed temporary file that has the list's owner, group, mode,
/// ACL and extended attributes (on Windows, its attributes and DACL). Both temporary files are
/// complete before the backup's rename, so a list that cannot be written leaves the backup as it
/// was. Whatever stood at `backup_name` (a link, a FIFO, a hard link to the list) is replaced,
/// never written through; a regular file there that the user may not write is refused. Fails,
/// writing nothing more, when the list's name no longer leads to the locked file. Durable once it
/// returns done.
replacement back_up_and_replace_open_sound_list(std::string_view backup_name,
                                                std::string_view bytes);

/// Installs the handlers that make an interrupted run remove its temporary file before it ends
/// with the usual status of the interruption: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C,
/// Ctrl-Break and closing the console on Windows. Call once, before any file is written.
void install_interruption_handlers();

/// True when the program's console was made for it alone, as when Explorer starts it, and
/// standard input and output are that console: the window then closes when the program ends.
/// Never on POSIX, nor for a command prompt, a batch file or redirected streams.
bool console_closes_with_the_program();

/// One entry of a directory search. Names are bytes: on POSIX as the file system stores them,
/// on Windows in the OEM code page, the console's.
struct found_file {
  bool is_directory = false;  // after following a symbolic link
  // The low 32 bits of the size in bytes. On POSIX only read_found_file learns it, from the
  // open file, so that the search itself costs no system call per entry.
  std::uint32_t size_low = 0;
  std::string name;  // the name exactly as the file system stores it
  // False when the name has no exact form in the OEM code page (Windows only); `name` then
  // holds "?" for each character that the code page lacks, and names no file.
  bool name_is_exact = true;
};

/// Hands `found` each regular file and directory of the working directory whose name ends in
/// `suffix`, ignoring letter case, in the order the system gives them, as it reads them. A
/// search that cannot start finds nothing. Returns false when the directory could not be read to
/// its end: the entries were then not all there are.
bool find_files(std::string_view suffix, const std::function<void(found_file&&)>& found);

/// Gives the calling thread file descriptors of its own (on Linux, a private descriptor table),
/// so that threads that open and close files at once do not wait on one table's lock. A file
/// that the thread opens afterwards is its own; it must close it itself. Elsewhere does nothing.
void use_descriptors_of_this_thread_alone();

/// Makes the threads that the program starts from now on cost little address space: small
/// stacks, and on glibc the process's one heap instead of one of their own (each reserves 64 MiB),
/// so that a tight address-space limit (ulimit -v) still leaves the main thread room. Their work
/// needs neither more stack nor a heap of its own.
void keep_threads_small();

/// Reads the first `size` bytes of the regular file that the search found as `entry` into
/// `bytes`. On POSIX it also completes entry.size_low, from the file it opened, so that the
/// size and the header are those of one file, at the cost of no further call. Returns false when
/// it cannot be opened, is no longer a regular file, or holds fewer bytes. May run for
/// different entries on several threads.
bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size);
