// The application shell: one GTK window with a WebKitGTK view that shows the
// carried page, the page bridge and the shell's own facilities. What the
// window looks like and what it serves comes from the caller (the program's
// configuration); the shell hard-codes none of it.
//
// Threads: run() and every callback below are on the calling (main) thread,
// except that the AppHandle from app() and every Resolver may be used from any
// thread. No exception from a callback crosses into GTK or WebKit: the shell
// catches it, ends the event loop at once and reports it from run().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx71r/shell/app.hpp"
#include "kx71r/shell/assets.hpp"
#include "kx71r/shell/bridge.hpp"
#include "kx71r/shell/csp.hpp"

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

// The shell's plug-in facilities. A facility's commands ("log|log",
// "opener|open_url", ...) and its page script exist only when it is
// registered; page scripts are injected in registration order.
enum class Facility { Log, Opener, Dialog, Updater, Process };
std::string_view facility_name(Facility facility) noexcept;  // "log", "opener", ...

// One call of a shell command, as the permission check sees it.
struct ShellCommandCall {
    std::string_view window_label;  // the calling window
    std::string_view origin;        // origin of the calling page, "kx71r://localhost"
    bool local = false;             // the origin is the shell's own page origin
    std::string_view module;        // "window"
    std::string_view command;       // "close"
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Destroyed;
    int x = 0;  // Moved: the outer position
    int y = 0;
    int width = 0;  // Resized: the inner size
    int height = 0;
};

struct ShellConfig {
    WindowSettings window;

    // The page's origin is scheme "://" host.
    std::string scheme = "kx71r";
    std::string host = "localhost";
    std::shared_ptr<const AssetTable> assets;
    ContentSecurityPolicy csp;

    // Registered facilities, in registration order, and their settings: one
    // JSON object per facility, keyed by facility_name().
    std::vector<Facility> facilities;
    Json facility_settings = Json::object();
    // The running program's version, which the updater compares with its
    // feed; empty: the product version of this build.
    std::string version;

    // Website data (local storage) lives in data_dir / "webview"; empty with
    // private browsing off means WebKit's own default folder.
    std::filesystem::path data_dir;

    // The application's commands. True: the handler answers through the
    // invocation's resolver (now or later, from any thread). False: not one
    // of its commands; the shell rejects with command_not_found(name).
    std::function<bool(Invocation)> on_command;
    std::function<std::string(std::string_view name)> command_not_found;

    // Whether a shell command may run. Unset refuses every shell command.
    std::function<bool(const ShellCommandCall& call)> allow_shell_command;

    // Whether the URL opener may hand this address to the system (the
    // opener command and new-window requests). Unset refuses all.
    std::function<bool(std::string_view url)> allow_open_url;

    // Records of the shell and of the page's log command (when the log
    // facility is registered). `target` is "webview" or "webview:<location>"
    // for the page's records. Records below log_level are dropped first.
    LogLevel log_level = LogLevel::Info;
    std::function<void(LogLevel level, std::string_view target, std::string_view message)> log;

    // Called once, after the window is created and its page requested; an
    // error text fails the start like a window that cannot be created.
    std::function<std::optional<std::string>()> setup;
    // Every event of every window, on the main thread. Destroyed comes once,
    // before the event loop ends.
    std::function<void(std::string_view window_label, const WindowEvent& event)> on_window_event;
};

struct RunOutcome {
    int exit_code = 0;
    // The page asked for a restart: the window is still open and the page
    // waits for the answer; call restart_process, and resume should it fail.
    bool restart = false;
    std::string error;       // non-empty: the window could not be built
    // Non-empty: code on the main thread threw (a callback of the loop); the
    // loop was ended at once and the text says where and what.
    std::string failure;
};

class Shell {
public:
    explicit Shell(ShellConfig config);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The page channel; valid before run() and after it (emissions then drop).
    std::shared_ptr<AppHandle> app() const;

    // Creates the window and runs the event loop until the window is gone or
    // the page asks to exit or restart. Call once, on the main thread.
    RunOutcome run();

    // After run() or resume() ended for a restart whose restart_process
    // failed: the page's restart call is refused with `restart_error`, and the
    // event loop runs on as run() does.
    RunOutcome resume(const std::string& restart_error);

    // Asks the window to close, as its close button does. Main thread only;
    // nothing happens when no window is open.
    void close_window();

    // The page origin, e.g. "kx71r://localhost".
    std::string origin() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Ends the process with `code` after flushing standard output and error,
// without running static destructors: worker threads of the application may
// still be running and must not meet destroyed globals.
[[noreturn]] void end_process(int code) noexcept;

}  // namespace kx71r::shell
