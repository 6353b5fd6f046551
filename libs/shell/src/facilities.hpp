// The shell's own commands ("module|command"): window close, log, URL opener,
// native dialogs, process exit and restart. Main thread only. Whether the
// page may call one at all is decided before, by the permission check.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string_view>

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

    explicit Facilities(Hooks hooks) : hooks_(std::move(hooks)) {}

    // Answers through the resolver, now or when a dialog or launch ends.
    void handle(std::string_view module, std::string_view command, const Json& args,
                const std::shared_ptr<vedo::Resolver>& resolver);

    // Hands an address to the system's default handler (GIO, never a command
    // line). The resolver may be null (link clicks).
    void open_url(const char* uri, std::shared_ptr<vedo::Resolver> resolver);

private:
    void message_dialog(const MessageDialogArgs& args, const std::shared_ptr<vedo::Resolver>& resolver);
    void file_dialog(const FileDialogArgs& args, bool save, const std::shared_ptr<vedo::Resolver>& resolver);

    Hooks hooks_;
};

}  // namespace kx71r::shell
