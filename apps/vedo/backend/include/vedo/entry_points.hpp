// The backend's entry points as the shells (the window and the loopback test
// host) call them. Everything here is safe to call from the shell's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vedo/shell_api.hpp"

namespace vedo {

class AppState;

// What the shell hands the backend with every call: its application handle
// and the managed state (null only before start-up has registered it).
struct Backend {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<AppState> state;
};

// Takes the page's command. True: the backend answers through the resolver
// (now or from a task). False: not a backend command; the resolver is left
// unanswered and the shell rejects the call with command_not_found_text.
bool dispatch_command(const Backend& backend, Invocation invocation);

// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

// The window-destroyed path: takes the device out of the state and closes it
// on the calling thread. Emits nothing, logs nothing.
void on_window_destroyed(const Backend& backend);

}  // namespace vedo
