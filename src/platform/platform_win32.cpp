#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "platform/suffix_match.h"
#include "platform/temporary_name.h"

namespace {

// Windows gives a process that Ctrl-C ended this status.
constexpr UINT ended_by_ctrl_c = 0xC000013A;

// The program's names are bytes in the OEM code page; the file services are called with the
// wide names they stand for, so that the file opened is the very file that was found.
std::wstring wide_name(std::string_view name) {
  int size =
      MultiByteToWideChar(CP_OEMCP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  return wide;
}

// Wine's ReplaceFileW fails with ERROR_DIRECTORY on a relative name.
std::wstring full_path(const std::wstring& name) {
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return name;
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(name.c_str(), size, full.data(), nullptr));
  return full;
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

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool read_to_end(HANDLE file, std::string& bytes) {
  char block[64 * 1024];
  for (DWORD got = 0;; bytes.append(block, got)) {
    if (!ReadFile(file, block, sizeof block, &got, nullptr)) return false;
    if (got == 0) return true;
  }
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The one temporary file that may exist at a time. The console handler runs on a thread of
// its own: the guard keeps it from deleting the file while it is being created or renamed.
SRWLOCK temporary_guard = SRWLOCK_INIT;
std::wstring temporary_path;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  AcquireSRWLockExclusive(&temporary_guard);
  if (!temporary_path.empty()) DeleteFileW(temporary_path.c_str());
  // Not ExitProcess: the C runtime's exit handlers could wait on a lock the main thread holds.
  TerminateProcess(GetCurrentProcess(), ended_by_ctrl_c);
  return TRUE;
}

std::wstring random_letters() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static ULONGLONG state = 0;
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  state = state * 6364136223846793005ull + static_cast<ULONGLONG>(counter.QuadPart) +
          GetCurrentProcessId();
  std::wstring result;
  for (ULONGLONG bits = state; result.size() < temporary_letters; bits /= 62) {
    result += static_cast<wchar_t>(letters[bits % 62]);
  }
  return result;
}

// Creates a fresh temporary file beside `final_path` (never an existing one: CREATE_NEW) and
// lists it for the console handler. FILE_SHARE_DELETE lets the handler delete it while open.
HANDLE create_temporary(const std::wstring& final_path) {
  std::wstring prefix = final_path + wide_name(temporary_marker);
  HANDLE file = INVALID_HANDLE_VALUE;
  AcquireSRWLockExclusive(&temporary_guard);
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary_path = prefix;
    temporary_path += random_letters();
    file = CreateFileW(temporary_path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) temporary_path.clear();
  ReleaseSRWLockExclusive(&temporary_guard);
  return file;
}

// Writes `bytes` to a new file for `final_path` under a temporary name, flushes it and puts it
// in place with `install`, so that `final_path` is only ever its old self or the whole new file.
template <typename install_function>
bool write_through_temporary(const std::wstring& final_path, std::string_view bytes,
                             install_function install) {
  HANDLE file = create_temporary(final_path);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = write_all(file, bytes) && FlushFileBuffers(file);
  if (!CloseHandle(file)) ok = false;
  AcquireSRWLockExclusive(&temporary_guard);
  ok = ok && install(temporary_path.c_str(), final_path.c_str());
  if (!ok) DeleteFileW(temporary_path.c_str());
  temporary_path.clear();
  ReleaseSRWLockExclusive(&temporary_guard);
  return ok;
}

// MOVEFILE_COPY_ALLOWED is left out on purpose: it would turn the move into a copy that a crash
// can cut short.
bool move_into_place(const wchar_t* temporary, const wchar_t* final_path) {
  return MoveFileExW(temporary, final_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// ReplaceFileW gives the new file the old one's attributes and security descriptor, as a
// rename would not.
bool replace_in_place(const wchar_t* temporary, const wchar_t* final_path) {
  constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  DWORD attributes = GetFileAttributesW(final_path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // Wine's ReplaceFileW does not carry the attributes over itself.
  if ((attributes & kept) != 0) SetFileAttributesW(temporary, attributes & kept);
  if (ReplaceFileW(final_path, temporary, nullptr,
                   REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                   nullptr)) {
    return true;
  }
  // Where the old file is already gone, the complete new one takes its place.
  return GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
         GetFileAttributesW(final_path) == INVALID_FILE_ATTRIBUTES &&
         move_into_place(temporary, final_path);
}

constexpr const wchar_t* lock_file_name = L"sndlist.lst.velloth-lock";

}  // namespace

struct file_search {
  HANDLE handle;
  std::string suffix;
};

void use_oem_file_names() { SetFileApisToOEM(); }

void upper_case_ascii(std::string& name) {
  // _strupr stops at a NUL byte, and a name read from a list may hold one.
  for (std::size_t at = 0; at < name.size(); at += std::strlen(name.data() + at) + 1) {
    _strupr(name.data() + at);
  }
}

bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size) {
  // The size came with the search's entry. The name converts back to the very wide name
  // found, so this opens that file and no look-alike.
  HANDLE file = CreateFileW(wide_name(entry.name).c_str(), GENERIC_READ, share_all, nullptr,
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

bool read_regular_file(const std::string& path, std::string& bytes) {
  // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS; pipes and devices do, and
  // are refused by their type before anything is read.
  HANDLE file = CreateFileW(wide_name(path).c_str(), GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileType(file) == FILE_TYPE_DISK && read_to_end(file, bytes);
  CloseHandle(file);
  return ok;
}

bool copy_file_replacing(const std::string& from, const std::string& to) {
  std::wstring target = wide_name(to);
  DWORD existing = GetFileAttributesW(target.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
    return false;
  }
  std::string bytes;
  return read_regular_file(from, bytes) && write_through_temporary(target, bytes, move_into_place);
}

bool may_write_file(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide_name(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool replace_file_content(const std::string& path, std::string_view bytes) {
  std::wstring target = full_path(wide_name(path));
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  return write_through_temporary(target, bytes, replace_in_place);
}

void remove_temporary_files_on_interruption() { SetConsoleCtrlHandler(on_console_event, TRUE); }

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

lock_state try_lock_working_directory() {
  // Share mode 0 keeps every other run out while this handle is open; the system closes it,
  // and so deletes the file, when the process ends in any way.
  static HANDLE lock = INVALID_HANDLE_VALUE;
  if (lock != INVALID_HANDLE_VALUE) return lock_state::held;
  lock = CreateFileW(lock_file_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lock != INVALID_HANDLE_VALUE) return lock_state::held;
  DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION) return lock_state::busy;
  // A lock file that its run has just closed can be refused while it is being deleted; a
  // directory that may not be written refuses a lock file that is not there at all.
  if (error == ERROR_ACCESS_DENIED &&
      GetFileAttributesW(lock_file_name) != INVALID_FILE_ATTRIBUTES) {
    return lock_state::busy;
  }
  return lock_state::unsupported;
}

void remove_leftover_temporary_files(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    WIN32_FIND_DATAW data;
    std::wstring pattern = wide_name(name) + wide_name(temporary_marker) + L"*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      std::string found;
      if (oem_name(data.cFileName, found) && is_temporary_for(found, name)) {
        DeleteFileW(data.cFileName);
      }
    } while (FindNextFileW(search, &data));
    FindClose(search);
  }
}

namespace {

// The search pattern also matches generated 8.3 short names, so "*.acm" finds "x.acmx" too;
// only the long name decides.
bool find_matching_entry(file_search& search, WIN32_FIND_DATAW& data, found_file& entry) {
  do {
    entry.name_is_exact = oem_name(data.cFileName, entry.name);
    if (ends_with_ignoring_case(entry.name, search.suffix)) {
      entry.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.size_low = data.nFileSizeLow;
      return true;
    }
  } while (FindNextFileW(search.handle, &data));
  return false;
}

}  // namespace

file_search* find_first_file(std::string_view suffix, found_file& entry) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = L"*" + wide_name(suffix);
  HANDLE handle = FindFirstFileW(pattern.c_str(), &data);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* search = new file_search{handle, std::string(suffix)};
  if (find_matching_entry(*search, data, entry)) return search;
  find_close(search);
  return nullptr;
}

bool find_next_file(file_search* search, found_file& entry) {
  WIN32_FIND_DATAW data;
  return FindNextFileW(search->handle, &data) && find_matching_entry(*search, data, entry);
}

void find_close(file_search* search) {
  FindClose(search->handle);
  delete search;
}
