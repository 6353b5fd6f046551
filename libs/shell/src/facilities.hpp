// The shell's own commands ("module|command"): window close, and those of the
// registered facilities: log, URL opener, native dialogs, the updater (check,
// download and install, and the release of its handles through
// resources|close) and process exit and restart. Main thread only; the
// updater's network work runs on worker threads of its own, which answer and
// emit through the page channel. Whether the page may call a command at all
// is decided before, by the permission check.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kx71r/shell/facility_args.hpp"
#include "kx71r/shell/window.hpp"
#include "kx71r/updater/updater.hpp"

namespace kx71r::shell {

class Facilities {
public:
    struct Hooks {
        std::function<GtkWindow*()> parent;  // null once the window is gone
        std::function<void(LogLevel, std::string_view target, std::string_view message)> log;
        std::function<void(int code)> exit;
        // Ends the event loop for a restart and keeps the window: the call
        // is answered only when the restart fails, then with its text.
        std::function<void(std::shared_ptr<Resolver> call)> restart;
        std::function<bool(std::string_view url)> allow_open_url;
        // The ordered page channel: the updater's progress events go through
        // it ahead of the answer of their call.
        std::shared_ptr<AppHandle> page;
    };

    // The updater, when its settings are given, is made here, once: it
    // compares the feed with `version` and installs over `executable`
    // (empty: the running program's file).
    Facilities(Hooks hooks, std::vector<Facility> registered, const std::optional<UpdaterSettings>& updater,
               const std::string& version, const std::filesystem::path& executable);

    // Answers through the resolver, now or when a dialog or launch ends.
    void handle(std::string_view module, std::string_view command, const Json& args,
                const std::shared_ptr<Resolver>& resolver);

    // Hands an address to the system's default handler (GIO, never a command
    // line). The resolver may be null (link clicks).
    void open_url(const char* uri, std::shared_ptr<Resolver> resolver);

private:
    void message_dialog(const MessageDialogArgs& args, const std::shared_ptr<Resolver>& resolver);
    void file_dialog(const FileDialogArgs& args, bool save, const std::shared_ptr<Resolver>& resolver);
    void updater_command(std::string_view command, const Json& args, const std::shared_ptr<Resolver>& resolver);

    bool registered(std::string_view module) const noexcept;

    Hooks hooks_;
    std::vector<Facility> registered_;
    // Shared with the worker threads, which may outlive this object.
    std::shared_ptr<updater::Updater> updater_;
};

}  // namespace kx71r::shell
