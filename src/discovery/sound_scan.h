// The directory scan: registering every ACM sound file of the working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/sound_table.h"

/// A sound file that the scan skipped, and why.
struct skipped_sound {
  skip_reason why;
  std::string name;  // as the directory gave it
};

/// What the scan found besides the table.
struct scan_report {
  std::int32_t registered = 0;         // how many sound files it registered
  std::vector<skipped_sound> skipped;  // in the order the directory gave them
};

/// Registers each ACM sound file of the working directory in `table`, under its key, with its
/// unpacked size and the low 32 bits of its size, replacing any earlier record. Skips a sound
/// file whose name holds white space or the byte 0x1A, which the list could not store, and (on
/// Windows) a file whose name has no exact form in the OEM code page. Throws
/// run_aborted when the directory cannot be read to its end, or a probe fails in any other way
/// than by finding no sound; the table is then as it was.
scan_report scan_sound_files(sound_table& table);

/// The same scan, probing on several threads once the directory has shown `parallel_from`
/// entries that match: more as it shows more, up to `threads`, and beyond, up to 64, while the
/// probes wait on the disk; on one thread if `threads` is 1. What they found is merged on up to
/// `threads` threads, one for every 64 times `parallel_from` sounds. The console output and the
/// table are the same for any choice.
scan_report scan_sound_files(sound_table& table, std::size_t parallel_from, unsigned threads);

/// A scan whose read of the directory is made: its probes go on, on threads, until it is
/// registered or dropped, which ends them.
struct scan_in_progress;
struct scan_ender {
  void operator()(scan_in_progress* scan) const;
};
using started_scan = std::unique_ptr<scan_in_progress, scan_ender>;

/// Takes the list as take_sound_list does, the scan's read of the working directory made in the
/// take's last attempt, under the lock, with the look for what killed runs left there: `scan`
/// then holds that read, or none where the take did not end held (an earlier attempt's read
/// may be out of date by then).
open_list take_sound_list_and_read_sounds(list_purpose purpose, started_scan& scan,
                                          const std::function<void()>& waited);

/// scan_sound_files(table), with the read of the directory that `scan` made where it holds one.
scan_report scan_sound_files(sound_table& table, started_scan& scan);
