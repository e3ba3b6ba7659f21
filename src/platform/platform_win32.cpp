#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "platform/suffix_match.h"
#include "platform/temporary_name.h"

namespace {

// Windows gives a process that Ctrl-C ended this status.
constexpr UINT ended_by_ctrl_c = 0xC000013A;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes that a new list or backup takes over. Read-only is not among them: a list
// that has it is not written at all.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The program's names are bytes in the OEM code page; the file services are called with the
// wide names they stand for, so that the file opened is the very file that was found.
std::wstring wide_name(std::string_view name) {
  int size =
      MultiByteToWideChar(CP_OEMCP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  return wide;
}

// Stores `wide` in `name` in the OEM code page, with "?" for a character it lacks. Returns
// false when the name does not convert back to the same wide name: best fit would turn "ā"
// into "a", a name that may belong to another file.
bool oem_name(const wchar_t* wide, std::string& name) {
  int length = static_cast<int>(std::wcslen(wide));
  BOOL lossy = FALSE;
  int size =
      WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, "?", &lossy);
  name.assign(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide, length, name.data(), size, "?", &lossy);
  return !lossy && wide_name(name) == std::wstring_view(wide, static_cast<std::size_t>(length));
}

// Every file is named by a \\?\ path: Windows parses no DOS device name in it (aux.acm is a
// file, not the serial port) and allows it beyond MAX_PATH. The working directory's, ending in
// a backslash.
std::wstring working_directory() {
  DWORD size = GetFullPathNameW(L".", 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(L".", size, full.data(), nullptr));
  if (full.starts_with(L"\\\\?\\")) {
  } else if (full.starts_with(L"\\\\")) {
    full = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    full = L"\\\\?\\" + full;
  }
  if (!full.ends_with(L'\\')) full += L'\\';
  return full;
}

std::wstring long_path(std::string_view name) { return working_directory() + wide_name(name); }

// The \\?\ path of the file that `file` is, after every link; empty where it cannot be told.
std::wstring final_path_of(HANDLE file) {
  DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
  std::wstring path(size, L'\0');
  path.resize(GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED));
  return path;
}

bool same_path(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Reads the bytes that the file reports, and checks that it ends there: a file that yields
// more may never end.
bool read_reported_size(HANDLE file, std::string& bytes) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart >= LONGLONG{1} << 40) return false;
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  for (std::size_t got = 0; got < bytes.size();) {
    std::size_t left = bytes.size() - got;
    DWORD chunk = left > 1u << 30 ? 1u << 30 : static_cast<DWORD>(left), read = 0;
    OVERLAPPED at = at_offset(got);
    if (!ReadFile(file, bytes.data() + got, chunk, &read, &at) || read == 0) return false;
    got += read;
  }
  char beyond;
  DWORD read = 0;
  OVERLAPPED at = at_offset(bytes.size());
  return ReadFile(file, &beyond, 1, &read, &at) ? read == 0 : GetLastError() == ERROR_HANDLE_EOF;
}

struct file_identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const file_identity&) const = default;
};

bool identity_of(HANDLE file, file_identity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// The list that open_sound_list opened: the name it was opened by, the file it leads to, and
// the open file, which holds the run's lock.
struct open_list {
  std::wstring opened_as;
  std::wstring final_path;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool held = false;
};
open_list the_list;

void close_the_list() {
  if (the_list.file != INVALID_HANDLE_VALUE) CloseHandle(the_list.file);
  the_list = {};
}

// True when `path` leads to the open list, opened with `access`; for no access at all, no
// sharing mode stands in the way.
bool leads_to_the_list(const std::wstring& path, DWORD access, DWORD flags) {
  HANDLE file =
      CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  file_identity there, open_file;
  bool same =
      identity_of(file, there) && identity_of(the_list.file, open_file) && there == open_file;
  CloseHandle(file);
  return same;
}

// Both the name the list was opened by and its final path still lead to the open file.
bool list_is_in_place() {
  return leads_to_the_list(the_list.opened_as, 0, 0) &&
         leads_to_the_list(the_list.final_path, 0, FILE_FLAG_OPEN_REPARSE_POINT);
}

// LockFileEx on a range beyond the end of the file: it never stands in a reader's way. Wine
// mirrors it as a POSIX record lock, which the Linux build's lock meets.
list_lock lock_the_list(HANDLE file) {
  OVERLAPPED at = at_offset(lock_offset);
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return list_lock::held;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? list_lock::busy : list_lock::unsupported;
}

bool is_locked_elsewhere(HANDLE file) {
  if (lock_the_list(file) != list_lock::held) return GetLastError() == ERROR_LOCK_VIOLATION;
  OVERLAPPED at = at_offset(lock_offset);
  UnlockFileEx(file, 0, 1, 0, &at);
  return false;
}

// Removes the temporary files for `names` in `directory` (a final path ending in a backslash)
// that killed runs left. Wine opens a link, and deletes it, as its target, whatever the flags
// say: so only a file whose final path is its own name there is deleted, never a link or what
// it leads to, and only if `remove`. Adds those that are locked, a live run's, to `live`.
void remove_leftovers(const std::wstring& directory, std::initializer_list<std::wstring> names,
                      bool remove, std::vector<std::string>& live) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = directory + L"*" + wide_name(temporary_marker) + L"*";
  HANDLE search = FindFirstFileW(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  constexpr DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  do {
    std::wstring_view found = data.cFileName;
    bool ours = false;
    for (const auto& name : names) ours = ours || is_temporary_for(found, std::wstring_view(name));
    if (!ours || (data.dwFileAttributes & not_a_file) != 0) continue;
    std::wstring path = directory + data.cFileName;
    // Opened for writing, as every run's own temporary file can be: Wine takes an exclusive
    // lock on a handle that may only read as a shared one, and would miss another's lock.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_all,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info;
    bool its_own = GetFileInformationByHandle(file, &info) &&
                   (info.dwFileAttributes & not_a_file) == 0 &&
                   same_path(final_path_of(file), path);
    if (its_own && is_locked_elsewhere(file)) {
      live.emplace_back();
      oem_name(data.cFileName, live.back());
    } else if (its_own && remove) {
      FILE_DISPOSITION_INFO dispose{TRUE};
      SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
    }
    CloseHandle(file);
  } while (FindNextFileW(search, &data));
  FindClose(search);
}

// The final path of the working directory, ending in a backslash.
std::wstring final_working_directory() {
  HANDLE here = CreateFileW(working_directory().c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (here == INVALID_HANDLE_VALUE) return {};
  std::wstring path = final_path_of(here);
  CloseHandle(here);
  return path.ends_with(L'\\') ? path : path + L'\\';
}

// The leftovers of the list lie beside it, those of the backup in the working directory.
void remove_leftovers_of_both(std::string_view backup_name, std::vector<std::string>& live) {
  std::size_t slash = the_list.final_path.find_last_of(L'\\');
  std::wstring list_directory = the_list.final_path.substr(0, slash + 1);
  std::wstring list_name = the_list.final_path.substr(slash + 1);
  std::wstring here = final_working_directory();
  if (same_path(here, list_directory)) {
    remove_leftovers(here, {list_name, wide_name(backup_name)}, true, live);
    return;
  }
  remove_leftovers(list_directory, {list_name}, true, live);
  if (!here.empty()) remove_leftovers(here, {wide_name(backup_name)}, true, live);
}

// The temporary files that may exist at a time, the backup's and the list's. The console
// handler runs on a thread of its own: the guard keeps it from deleting a file while it is being
// created or renamed.
SRWLOCK temporary_guard = SRWLOCK_INIT;
std::wstring temporary_paths[2];

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  AcquireSRWLockExclusive(&temporary_guard);
  for (const std::wstring& path : temporary_paths) {
    if (!path.empty()) DeleteFileW(path.c_str());
  }
  // Not ExitProcess: the C runtime's exit handlers could wait on a lock the main thread holds.
  TerminateProcess(GetCurrentProcess(), ended_by_ctrl_c);
  return TRUE;
}

// A temporary file for `final_path`, in slot `slot` of the handler's list.
struct temporary_file {
  std::wstring final_path;
  std::size_t slot;
  HANDLE file = INVALID_HANDLE_VALUE;
};

// Creates a fresh temporary file beside its final path (never an existing one: CREATE_NEW) and
// lists it for the console handler. It is shared as the list is, since it becomes the list
// while still open: the handler may delete it, MoveFileExW rename it, and other runs open it.
bool create_temporary(temporary_file& temporary) {
  static std::uint64_t state = GetCurrentProcessId();
  std::wstring prefix = temporary.final_path + wide_name(temporary_marker);
  std::wstring& path = temporary_paths[temporary.slot];
  HANDLE file = INVALID_HANDLE_VALUE;
  AcquireSRWLockExclusive(&temporary_guard);
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    path = prefix;
    path += temporary_letters_from<wchar_t>(state, static_cast<std::uint64_t>(counter.QuadPart));
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, share_all,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) path.clear();
  ReleaseSRWLockExclusive(&temporary_guard);
  temporary.file = file;
  return file != INVALID_HANDLE_VALUE;
}

// Gives `file` the list's kept attributes and its DACL where it can: an inherited DACL is
// inherited anew from the new file's directory.
bool take_on_metadata(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(the_list.file, &info)) return false;
  if ((info.dwFileAttributes & kept_attributes) != 0) {
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    basic.FileAttributes = info.dwFileAttributes & kept_attributes;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(the_list.file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return true;
}

// FileRenameInfoEx and its flags, as Windows 10 1809 defines them.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1, rename_posix_semantics = 0x2;

// Renames the open `file` onto `final_path` with POSIX semantics (Windows 10 1809 and later, on
// NTFS): it replaces a file that is open, as the list is, and the list stays locked meanwhile.
bool rename_onto_open_file(HANDLE file, const std::wstring& final_path) {
  // The call takes an NT path: \??\ for \\?\.
  std::wstring nt_path = L"\\??\\" + final_path.substr(4);
  std::size_t bytes = nt_path.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes, '\0');
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags = rename_replace_if_exists | rename_posix_semantics;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(rename->FileName, nt_path.data(), bytes);
  return SetFileInformationByHandle(file, file_rename_info_ex, rename,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// Tries `step` every 5 ms for up to a second while it fails with a refusal that an open handle
// of another run's (or a virus scanner's) gives: other runs open the list for a moment to try
// its lock, and leave it alone while a replacement's temporary file is locked beside it.
template <typename step_function>
bool retried_for_a_moment(step_function step) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (step()) return true;
    DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
    Sleep(5);
  }
  return false;
}

// True when `path` leads to the file `identity`.
bool leads_to(const std::wstring& path, const file_identity& identity) {
  HANDLE file = CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  file_identity there;
  bool same = identity_of(file, there) && there == identity;
  CloseHandle(file);
  return same;
}

// MOVEFILE_COPY_ALLOWED is left out on purpose: it would turn the move into a copy that a crash
// can cut short. Right before each try, `still_in_place` must hold: another run may have taken
// the closed list's lock and replaced it.
template <typename check>
bool move_into_place(temporary_file& temporary, check still_in_place) {
  const std::wstring& path = temporary_paths[temporary.slot];
  return retried_for_a_moment([&] {
    if (!still_in_place()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    return MoveFileExW(path.c_str(), temporary.final_path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

// Writes `bytes` to a new temporary file, with the list's attributes and DACL, locked where
// `locked`, and flushes it.
bool prepare(temporary_file& temporary, std::string_view bytes, bool locked) {
  return create_temporary(temporary) &&
         (!locked || lock_the_list(temporary.file) == list_lock::held) &&
         write_all(temporary.file, bytes) && take_on_metadata(temporary.file) &&
         FlushFileBuffers(temporary.file);
}

// Puts the temporary file in place with `install`, then flushes it again, for FAT, where a
// renamed file's directory entry reaches the disk only with the file. Removes it on failure.
template <typename install_function>
bool put_in_place(temporary_file& temporary, install_function install) {
  AcquireSRWLockExclusive(&temporary_guard);
  bool ok = install();
  if (!ok) DeleteFileW(temporary_paths[temporary.slot].c_str());
  temporary_paths[temporary.slot].clear();
  ReleaseSRWLockExclusive(&temporary_guard);
  ok = ok && FlushFileBuffers(temporary.file);
  CloseHandle(temporary.file);
  temporary.file = INVALID_HANDLE_VALUE;
  return ok;
}

// Drops a temporary file that is not to be put in place.
void discard(temporary_file& temporary) {
  if (temporary.file == INVALID_HANDLE_VALUE) return;
  put_in_place(temporary, [] { return false; });
}

// Both files complete, the backup goes in place, then the list. Without POSIX semantics (older
// systems, FAT, and Wine, which answers ERROR_INVALID_PARAMETER) Windows renames onto no file
// that is open anywhere: a backup that is the open list itself (a hard link to it, or under Wine
// a link to it) cannot be replaced, and the list is closed just before its own rename. Its new
// content is locked from its creation, so a run that takes the old one's lock in that moment
// finds it and waits (remove_leftovers); right before each try, the name must still lead to
// the list that was loaded.
replacement put_both_in_place(temporary_file& backup, temporary_file& list) {
  bool posix_semantics = false;
  bool backed_up = put_in_place(backup, [&] {
    posix_semantics = rename_onto_open_file(backup.file, backup.final_path);
    return posix_semantics || (!leads_to_the_list(backup.final_path, 0, 0) &&
                               move_into_place(backup, [] { return true; }));
  });
  if (!backed_up) return replacement::backup_failed;
  bool replaced = put_in_place(list, [&] {
    if (posix_semantics && rename_onto_open_file(list.file, list.final_path)) return true;
    file_identity loaded;
    if (!identity_of(the_list.file, loaded)) return false;
    CloseHandle(the_list.file);
    the_list.file = INVALID_HANDLE_VALUE;
    return move_into_place(list, [&] { return leads_to(list.final_path, loaded); });
  });
  return replaced ? replacement::done : replacement::list_failed;
}

}  // namespace

list_lock open_sound_list(std::string_view name) {
  close_the_list();
  the_list.opened_as = long_path(name);
  // READ_CONTROL reads the DACL that a new list takes over.
  constexpr DWORD read_access = GENERIC_READ | READ_CONTROL;
  HANDLE file = CreateFileW(the_list.opened_as.c_str(), read_access | GENERIC_WRITE, share_all,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD error = GetLastError();
  // Windows refuses to open a read-only file for writing; Wine, run as root, does not.
  BY_HANDLE_FILE_INFORMATION info;
  if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    error = ERROR_ACCESS_DENIED;
  }
  bool writable = file != INVALID_HANDLE_VALUE;
  // A run that is about to replace the list opens it with no sharing for a moment, to learn
  // that nobody else has it open: that is no missing list.
  if (!writable && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
    retried_for_a_moment([&] {
      file = CreateFileW(the_list.opened_as.c_str(), read_access, share_all, nullptr, OPEN_EXISTING,
                         0, nullptr);
      return file != INVALID_HANDLE_VALUE;
    });
  }
  if (file == INVALID_HANDLE_VALUE) return list_lock::missing;
  the_list.file = file;
  // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS; pipes and devices do, and
  // are refused by their type before anything is read.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    close_the_list();
    return list_lock::missing;
  }
  the_list.final_path = final_path_of(file);
  // Wine answers no final path longer than MAX_PATH.
  if (the_list.final_path.empty()) the_list.final_path = the_list.opened_as;
  if (!writable) return list_lock::not_writable;
  list_lock state = lock_the_list(file);
  if (state == list_lock::busy) close_the_list();
  the_list.held = state == list_lock::held;
  return state;
}

void close_sound_list() { close_the_list(); }

bool read_open_sound_list(std::string& bytes) {
  return the_list.file != INVALID_HANDLE_VALUE && read_reported_size(the_list.file, bytes);
}

void remove_leftover_temporary_files(std::string_view backup_name, std::vector<std::string>& live) {
  if (the_list.held) remove_leftovers_of_both(backup_name, live);
}

void find_live_temporary_files(std::string_view name, std::vector<std::string>& live) {
  std::wstring here = final_working_directory();
  if (!here.empty()) remove_leftovers(here, {wide_name(name)}, false, live);
}

bool open_sound_list_can_be_replaced() {
  if (!the_list.held || !list_is_in_place()) return false;
  // DELETE access, which the replacement needs, is refused where the user may not delete the
  // list, or while another program holds it without delete sharing: given a moment, as other
  // runs and virus scanners open it only briefly.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (leads_to_the_list(the_list.final_path, DELETE, FILE_FLAG_OPEN_REPARSE_POINT)) return true;
    if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
    Sleep(5);
  }
  return false;
}

bool open_sound_list_is_in_place() {
  return the_list.file != INVALID_HANDLE_VALUE && list_is_in_place();
}

replacement back_up_and_replace_open_sound_list(std::string_view backup_name,
                                                std::string_view bytes) {
  temporary_file backup{long_path(backup_name), 0};
  // A rename would bypass the read-only attribute, and can never replace a directory.
  DWORD existing = GetFileAttributesW(backup.final_path.c_str());
  constexpr DWORD not_replaceable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY;
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & not_replaceable) != 0) {
    return replacement::backup_failed;
  }
  std::string old_bytes;
  if (!the_list.held || !read_open_sound_list(old_bytes)) return replacement::backup_failed;
  temporary_file list{the_list.final_path, 1};
  replacement result = replacement::backup_failed;
  // Both are locked: once the list is closed, an unlocked one would be a killed run's leftover
  // to any other run.
  if (prepare(backup, old_bytes, true)) {
    result = prepare(list, bytes, true) && list_is_in_place() ? put_both_in_place(backup, list)
                                                              : replacement::list_failed;
  }
  discard(backup);
  discard(list);
  close_the_list();
  return result;
}

// The process heap reserves nothing per thread.
void keep_threads_small() {}

// Windows has no table lock of this kind to spare the threads.
void use_descriptors_of_this_thread_alone() {}

void install_interruption_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size) {
  // The size came with the search's entry. The name converts back to the very wide name
  // found, so this opens that file and no look-alike.
  HANDLE file = CreateFileW(long_path(entry.name).c_str(), GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::size_t got = 0;
  DWORD chunk = 0;
  while (got < size &&
         ReadFile(file, bytes + got, static_cast<DWORD>(size - got), &chunk, nullptr) &&
         chunk > 0) {
    got += chunk;
  }
  CloseHandle(file);
  return got == size;
}

bool console_is_the_programs_alone(unsigned console_processes, bool input_is_console,
                                   bool output_is_console) {
  return console_processes == 1 && input_is_console && output_is_console;
}

bool console_closes_with_the_program() {
  DWORD processes[2];
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle: not on a file or pipe.
  bool input_is_console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  bool output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  return console_is_the_programs_alone(GetConsoleProcessList(processes, 2), input_is_console,
                                       output_is_console);
}

bool find_files(std::string_view suffix, const std::function<void(found_file&&)>& found) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = working_directory() + L"*" + wide_name(suffix);
  HANDLE search = FindFirstFileW(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return true;
  do {
    found_file entry;
    entry.name_is_exact = oem_name(data.cFileName, entry.name);
    // The pattern also matches generated 8.3 short names, so "*.acm" finds "x.acmx" too; only
    // the long name decides.
    if (!ends_with_ignoring_case(entry.name, suffix)) continue;
    entry.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.size_low = data.nFileSizeLow;
    found(std::move(entry));
  } while (FindNextFileW(search, &data));
  // FindNextFileW fails at the end too; only another error is a failed read.
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return complete;
}
