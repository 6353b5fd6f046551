// The application shell: one GTK window with a WebKitGTK view that shows the
// carried page, the page bridge and the shell's own facilities. What the
// window looks like and what it serves comes from the caller (the program's
// configuration); the shell hard-codes none of it.
//
// Threads: run() and every callback below are on the calling (main) thread,
// except that the AppHandle from app() and every Resolver may be used from any
// thread. No exception from a callback crosses into GTK or WebKit: the shell
// catches it, logs it to standard error and refuses the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kx71r/shell/assets.hpp"
#include "kx71r/shell/bridge.hpp"
#include "vedo/shell.hpp"

namespace kx71r::shell {

struct Size {
    int width = 0;
    int height = 0;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, static storage
};

// The window as the configuration describes it. The defaults are the shell's
// own; GTK has no separate maximize or minimize switch, so those two are
// absent.
struct WindowSettings {
    std::string label = "main";
    std::string title;
    std::string page = "/index.html";
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    std::optional<Size> max_inner_size;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool centered = false;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool private_browsing = false;  // no persistent website data
    bool devtools = false;
    std::optional<WindowIcon> icon;
};

enum class LogLevel { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

struct ShellConfig {
    WindowSettings window;

    // The page's origin is scheme "://" host; both go into the CSP text that
    // the caller builds.
    std::string scheme = "kx71r";
    std::string host = "localhost";
    std::shared_ptr<const AssetTable> assets;
    std::string csp;

    // Website data (local storage) lives in data_dir / "webview"; empty with
    // private browsing off means WebKit's own default folder.
    std::filesystem::path data_dir;

    // The application's commands. True: the handler answers through the
    // invocation's resolver (now or later, from any thread). False: not one
    // of its commands; the shell rejects with command_not_found(name).
    std::function<bool(vedo::Invocation)> on_command;
    std::function<std::string(std::string_view name)> command_not_found;

    // Whether the window may call the shell command module|command. Unset
    // refuses every shell command.
    std::function<bool(std::string_view window_label, std::string_view module, std::string_view command)>
        allow_shell_command;

    // Whether the URL opener may hand this address to the system (the
    // opener command, link clicks and new-window requests). Unset refuses all.
    std::function<bool(std::string_view url)> allow_open_url;

    // Records of the shell and of the page's log command. `target` is "webview"
    // or "webview:<location>" for the page's records.
    std::function<void(LogLevel level, std::string_view target, std::string_view message)> log;

    // Called once the window is created and the page requested.
    std::function<void()> on_ready;
    // Called on the main thread when the window has been destroyed, before the
    // event loop ends.
    std::function<void()> on_window_destroyed;
};

struct RunOutcome {
    int exit_code = 0;
    bool restart = false;    // the page asked for a restart (see restart_process)
    std::string error;       // non-empty: the window could not be built
};

class Shell {
public:
    explicit Shell(ShellConfig config);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The page channel; valid before run() and after it (emissions then drop).
    std::shared_ptr<vedo::AppHandle> app() const;

    // Creates the window and runs the event loop until the window is gone or
    // the page asks to exit. Call once, on the main thread.
    RunOutcome run();

    // Asks the window to close, as its close button does. Main thread only;
    // nothing happens when no window is open.
    void close_window();

    // The page origin, e.g. "kx71r://localhost".
    std::string origin() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Replaces the process image with a fresh start of the same executable and
// the same arguments; returns only on failure, with its description.
std::string restart_process();

}  // namespace kx71r::shell
