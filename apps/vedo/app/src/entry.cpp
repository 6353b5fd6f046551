// process_entry: the main thread's preparation and its last line of defence.
// A panic (or any exception) that reaches here is written to standard error
// and becomes exit status 101; nothing else ends the process from here,
// because run_app ends it itself when the window is gone.
#include <cstdio>
#include <exception>

#include "kx71r/shell/restart.hpp"
#include "kx71r/shell/window.hpp"
#include "vedo/app.hpp"
#include "vedo/stack_overflow.hpp"

namespace vedo {

void panic(const std::string& message) { throw Panic(message); }

void entry_trampoline(void (*function)()) { function(); }

int process_entry_with(void (*body)()) noexcept {
    // The main thread keeps its system name (the process name that ps and
    // the desktop show); "main" is the name the overflow report gives it.
    kx71r::shell::remember_process_start();
    install_stack_overflow_report();
    register_thread_for_overflow_report("main", STACK_GUARANTEE);
    int status = 0;
    try {
        entry_trampoline(body);
    } catch (const Panic& p) {
        std::fprintf(stderr, "%s\n", p.what());
        status = PANIC_EXIT_STATUS;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the main thread failed: %s\n", e.what());
        status = PANIC_EXIT_STATUS;
    } catch (...) {
        std::fprintf(stderr, "the main thread failed\n");
        status = PANIC_EXIT_STATUS;
    }
    std::fflush(nullptr);
    return status;
}

}  // namespace vedo
