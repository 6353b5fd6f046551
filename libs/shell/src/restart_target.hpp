// The restart's look at the program's file before the page is answered: a
// refusal then still leaves the window, the page and the tester as they are.
// Engine-neutral, so that the test host refuses with the same texts.
#pragma once

#include <optional>
#include <string>

namespace kx71r::shell {

inline constexpr const char* RESTART_NOT_RECORDED = "cannot restart: the process start was not recorded";

// Why `executable` cannot be started as the restarted program (it is not a
// regular file this process may execute), or nothing. Empty: the start was
// not recorded.
std::optional<std::string> refuse_restart_target(const std::string& executable);

// The text of a restart whose exec failed with `error` (an errno value).
std::string restart_failure_text(const std::string& executable, int error);

}  // namespace kx71r::shell
