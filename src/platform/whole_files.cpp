// What both systems do alike over the file primitives: writing a whole buffer and reading a
// whole file.
#include <string>
#include <string_view>

#include "platform/files.h"

namespace {

reading as_reading(transfer failed) {
  return failed == transfer::passing ? reading::passing : reading::failed;
}

}  // namespace

bool write_all(native_file& file, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t put = 0;
    if (write_some(file, bytes, put) != transfer::done || put == 0) return false;
    bytes.remove_prefix(put);
  }
  return true;
}

// A file that yields more than it reports (a /proc file, say) may never end: one byte more
// proves the end.
reading read_whole(const native_file& file, std::string& bytes) {
  std::uint64_t size = 0;
  if (transfer sized = reported_size(file, size); sized != transfer::done) {
    return as_reading(sized);
  }
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  for (std::size_t chunk = 0; got < bytes.size(); got += chunk) {
    transfer read = read_at(file, got, bytes.data() + got, bytes.size() - got, chunk);
    if (read != transfer::done) return as_reading(read);
    if (chunk == 0) return reading::failed;
  }
  char beyond;
  std::size_t more = 0;
  transfer read = read_at(file, got, &beyond, 1, more);
  if (read != transfer::done) return as_reading(read);
  return more == 0 ? reading::whole : reading::failed;
}
