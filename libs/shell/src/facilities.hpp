// The shell's own commands ("module|command"): window close, and those of the
// registered facilities: log, URL opener, native dialogs, the updater (whose
// commands refuse: updates are not built yet) and process exit and restart.
// Main thread only. Whether the page may call one at all is decided before,
// by the permission check.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "facility_args.hpp"
#include "kx71r/shell/window.hpp"

namespace kx71r::shell {

class Facilities {
public:
    struct Hooks {
        std::function<GtkWindow*()> parent;  // null once the window is gone
        std::function<void(LogLevel, std::string_view target, std::string_view message)> log;
        std::function<void(int code, bool restart)> exit;
        std::function<bool(std::string_view url)> allow_open_url;
    };

    Facilities(Hooks hooks, std::vector<Facility> registered, std::optional<UpdaterSettings> updater)
        : hooks_(std::move(hooks)), registered_(std::move(registered)), updater_(std::move(updater)) {}

    // Answers through the resolver, now or when a dialog or launch ends.
    void handle(std::string_view module, std::string_view command, const Json& args,
                const std::shared_ptr<vedo::Resolver>& resolver);

    // Hands an address to the system's default handler (GIO, never a command
    // line). The resolver may be null (link clicks).
    void open_url(const char* uri, std::shared_ptr<vedo::Resolver> resolver);

private:
    void message_dialog(const MessageDialogArgs& args, const std::shared_ptr<vedo::Resolver>& resolver);
    void file_dialog(const FileDialogArgs& args, bool save, const std::shared_ptr<vedo::Resolver>& resolver);

    bool registered(std::string_view module) const noexcept;

    Hooks hooks_;
    std::vector<Facility> registered_;
    std::optional<UpdaterSettings> updater_;
};

}  // namespace kx71r::shell
