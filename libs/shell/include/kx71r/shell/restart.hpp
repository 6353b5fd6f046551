// Restarting the program in place: the record of how this process was
// started, the look at the program's file before the page is answered (a
// refusal then still leaves the window, the page and the tester as they
// are) and the exec itself. Engine-neutral, so that the test host refuses
// with the same texts.
#pragma once

#include <optional>
#include <string>

namespace kx71r::shell {

inline constexpr const char* RESTART_NOT_RECORDED = "cannot restart: the process start was not recorded";

// Records the executable and the arguments this process was started with;
// call at the very start, before anything can change either.
void remember_process_start();

// The executable remember_process_start recorded; empty when it was not.
const std::string& recorded_executable();

// Why `executable` cannot be started as the restarted program (it is not a
// regular file this process may execute), or nothing. Empty: the start was
// not recorded.
std::optional<std::string> refuse_restart_target(const std::string& executable);

// The text of a restart whose exec failed with `error` (an errno value).
std::string restart_failure_text(const std::string& executable, int error);

// Replaces the process image with a fresh start of the recorded executable
// (the one at the recorded path now, so an installed update takes its place)
// with the recorded arguments. No file descriptor but standard input, output
// and error passes into the new image; the window, the devices and every
// thread end with the old one. Returns only on failure, with its description,
// and then leaves the process as it was.
std::string restart_process();

}  // namespace kx71r::shell
