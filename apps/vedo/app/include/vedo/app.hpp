// The program's entry and start-up: process_entry (what main calls), run_app
// with its hooks, and the window-event handler that closes the tester when
// the window goes. run_app never returns: the process ends with the event
// loop's exit code, or with PANIC_EXIT_STATUS when start-up or the main
// thread fails.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kx71r/shell/assets.hpp"
#include "kx71r/shell/window.hpp"
#include "vedo/app_context.hpp"
#include "vedo/entry_points.hpp"

namespace vedo {

// Stack kept for reporting a stack overflow on the main thread.
inline constexpr std::size_t STACK_GUARANTEE = 20480;
// Stack of the thread that builds the application context (reserved, and
// committed only as it is used).
inline constexpr std::size_t CONTEXT_STACK_SIZE = 8u * 1024u * 1024u;
inline constexpr int PANIC_EXIT_STATUS = 101;

// An unrecoverable failure of the main thread. It unwinds to process_entry,
// which writes its text on standard error and ends the process with 101.
class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
[[noreturn]] void panic(const std::string& message);

// The page this executable carries (generated from the page build).
kx71r::shell::CarriedAssets carried_page();

// The executable's entry: prepares the main thread, runs bin_main through
// entry_trampoline and turns a panic into PANIC_EXIT_STATUS.
int process_entry() noexcept;
// The same around another body; for test programs that start the window
// with their own page and hooks.
int process_entry_with(void (*body)()) noexcept;
void entry_trampoline(void (*function)());
// Calls run_app and nothing else.
void bin_main();

// What differs between the program and a test build of it.
struct StartOptions {
    kx71r::shell::CarriedAssets page;
    // Test builds only: sees each of the page's application commands first
    // and answers it itself when it returns true.
    std::function<bool(const Backend&, Invocation&)> test_commands;
    // Test builds only: runs after window_event_handler has handled the
    // window's destruction.
    std::function<void()> after_window_destroyed;
};

[[noreturn]] void run_app();
[[noreturn]] void run_app_with(StartOptions options);

// Called once by the shell during start-up; does no work.
std::optional<std::string> setup_hook(const Backend& backend);

// Every event of every window. On the window's destruction it takes the
// tester out of the state and closes it (joining its reader) on this thread.
void window_event_handler(const Backend& backend, std::string_view window, const kx71r::shell::WindowEvent& event);

// Body of the context-creation thread: builds the context around the
// carried page. Exposed for tests; run_app runs it on a thread of its own.
AppContext context_thread_main(kx71r::shell::CarriedAssets assets);

}  // namespace vedo
