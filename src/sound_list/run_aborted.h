// The program's one failure.
#pragma once

/// Thrown by a stage that cannot go on, after its own message where it has one (the scan of a
/// directory that cannot be read to its end has none); the run driver reports the error.
struct run_aborted {};
