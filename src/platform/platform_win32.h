// What only the Windows implementation has, for its tests.
#pragma once

/// The decision behind console_closes_with_the_program, from the number of processes attached
/// to the console and whether standard input and output are the console.
bool console_is_the_programs_alone(unsigned console_processes, bool input_is_console,
                                   bool output_is_console);
