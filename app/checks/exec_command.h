#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The command runner: starts a console program without a shell, optionally captures its
// standard output, waits for it and returns its exit code. The diagnostics log runs the
// system's network tools with it.

/// Runs `program` (looked up on the search path) with `arguments` split at blanks (spaces and
/// tabs; there is no quoting, and no shell ever sees the text). With `output`, everything the
/// program writes to its standard output replaces the string's contents; without it, the
/// output is discarded and the call only waits. Returns the exit code (128 + the signal number
/// when a signal ended the program). Throws Tqmr::Util::CUtilException with
/// "::CreateProcess() Failed. Error Code = N" when the program cannot be started (N = 2 when it
/// is not found), and with "::CreatePipe() Failed. Error Code = N" when no pipe could be made.
std::uint32_t ExecCommand(const std::string& program, const std::string& arguments,
                          std::string* output);

/// The same with the arguments already split; argv[0] is the program.
std::uint32_t ExecCommand(const std::vector<std::string>& argv, std::string* output);

/// Empties `suffix` and fills it with 32 characters drawn from a Mersenne Twister seeded with
/// the current time in seconds, so calls within one second give the same text. Returns it.
std::string& MakePipeSuffix(std::string& suffix);
