// The few operating-system services the program needs, behind one OS-neutral interface.
// Each operating system has its own implementation file; CMake picks the one that is built.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

/// Switches the file-name services to the OEM code page, the console's, so that the names found,
/// printed and opened are the same bytes. Call once, before any file is touched.
void use_oem_file_names();

/// Upper-cases the bytes a to z of `name` in place; every other byte, 0x80 to 0xFF included,
/// stays as it is.
void upper_case_ascii(std::string& name);

/// Reads the whole of the regular file `path` into `bytes`. Returns false when it is missing,
/// is not a regular file (a FIFO, socket, device or directory) or cannot be read to its end.
/// Never waits for a writer or a device.
bool read_regular_file(const std::string& path, std::string& bytes);

/// Makes `to`, a name in the working directory, a complete copy of the regular file `from`.
/// The copy is written to a fresh temporary file and renamed onto `to`, so whatever stood at
/// `to` (a link, a FIFO, a hard link to `from`) is replaced and never written through. Refuses
/// a regular file at `to` that the user may not write. Returns false if anything fails; `to`
/// and `from` are then as they were.
bool copy_file_replacing(const std::string& from, const std::string& to);

/// True when the file `path` exists and the user may write it: its write permission, or on
/// Windows the absence of the read-only attribute, which a rename alone would bypass.
bool may_write_file(const std::string& path);

/// Replaces the content of the existing file `path` with `bytes` so that, whatever happens, the
/// file holds either its old content or all of the new one. A symbolic link is followed and
/// stays a link; the file keeps its permission bits (on Windows, its attributes). Fails,
/// leaving the file untouched, when anything goes wrong on the way.
bool replace_file_content(const std::string& path, std::string_view bytes);

/// Makes an interrupted run remove its temporary file before it ends with the usual status of
/// the interruption: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and closing the
/// console on Windows. Call once, before any file is written.
void remove_temporary_files_on_interruption();

/// True when the program's console was made for it alone, as when Explorer starts it, and
/// standard input and output are that console: the window then closes when the program ends.
/// Never on POSIX, nor for a command prompt, a batch file or redirected streams.
bool console_closes_with_the_program();

enum class lock_state { held, busy, unsupported };

/// Tries, without waiting, to take the exclusive lock on the working directory that one run
/// holds until its process ends; a process that dies releases it. The lock leaves no file
/// behind. `unsupported` when the file system cannot lock.
lock_state try_lock_working_directory();

/// Removes the temporary files for each of `names`, files of the working directory, that runs
/// which were killed left behind. Only the holder of the lock may call it.
void remove_leftover_temporary_files(std::initializer_list<std::string_view> names);

/// One entry of a directory search.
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

/// An open directory search; opaque to callers.
struct file_search;

/// Starts searching the working directory for regular files and directories whose name ends in
/// `suffix`, ignoring letter case, and stores the first one in `entry`. Returns nullptr when
/// there is none or the search cannot start; nothing is then to be closed.
file_search* find_first_file(std::string_view suffix, found_file& entry);

/// Stores the next entry in `entry`. Returns false when there is none or the search fails.
bool find_next_file(file_search* search, found_file& entry);

/// Ends a search started by find_first_file.
void find_close(file_search* search);

/// Reads the first `size` bytes of the regular file that the search found as `entry` into
/// `bytes`, and completes its size_low. Returns false when it cannot be opened, is no longer a
/// regular file, or holds fewer bytes. May run for different entries on several threads.
bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size);
