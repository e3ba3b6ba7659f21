// The directory scan: registering every ACM sound file of the working directory.
#pragma once

#include "sound_list/sound_table.h"

/// Registers each ACM sound file of the working directory in `table`, under its key, with its
/// unpacked size and the low 32 bits of its size, replacing any earlier record. Counts each in
/// records_registered and sets list_changed when it registered any. Skips, with a message, a
/// sound file whose name holds white space, which the list could not store, and (on Windows) a
/// file whose name has no exact form in the OEM code page. Throws run_aborted when the scan
/// fails part way.
void scan_sound_files(sound_table& table);
