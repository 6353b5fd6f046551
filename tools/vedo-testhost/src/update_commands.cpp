// The test host's updater, resources and process commands.
#include "update_commands.hpp"

#include <chrono>
#include <variant>

#include "kx71r/shell/facility_args.hpp"
#include "kx71r/shell/restart.hpp"

namespace testhost {

namespace {

using namespace std::chrono_literals;

// How long an answer waits for slow streams to write out the progress
// events; a stream that reads nothing for this long is being dropped anyway.
constexpr auto FLUSH_LIMIT = 30s;

template <class T>
const kx71r::shell::ArgsError* args_error(const kx71r::shell::ArgsResult<T>& r) {
    return std::get_if<kx71r::shell::ArgsError>(&r);
}

UpdateCommands::Answer rejected(std::string text) { return {false, kx71r::shell::Json(std::move(text))}; }

}  // namespace

UpdateCommands::UpdateCommands(const Options& options, std::shared_ptr<EventHub> hub)
    : hub_(std::move(hub)), target_(options.update_target) {
    if (options.update_endpoints.empty()) return;
    kx71r::updater::Settings settings;
    settings.endpoints = options.update_endpoints;
    settings.pubkey = options.update_pubkey;
    settings.current_version = options.update_current_version;
    settings.executable = options.update_target;
    updater_ = std::make_unique<kx71r::updater::Updater>(std::move(settings));
}

bool UpdateCommands::handles(const std::string& name) {
    return name == "updater|check" || name == "updater|download_and_install" || name == "resources|close" ||
           name == "process|restart";
}

UpdateCommands::Answer UpdateCommands::handle(const std::string& name, const kx71r::shell::Json& args) {
    if (name == "process|restart") {
        // The program refuses a restart into a file it cannot start; the
        // update target stands in for the program's file.
        if (!target_.empty()) {
            if (auto refused = kx71r::shell::refuse_restart_target(target_.string())) return rejected(*refused);
        }
        ++restarts_;
        return {true, nullptr};
    }
    if (name == "resources|close") {
        auto handle = kx71r::shell::read_handle_args(args);
        if (const auto* error = args_error(handle)) return rejected(error->text);
        const auto id = std::get<std::uint32_t>(handle);
        if (!updater_ || !updater_->close(id)) return rejected("no resource with handle " + std::to_string(id));
        return {true, nullptr};
    }
    if (name == "updater|check") {
        if (!updater_) return rejected(UPDATES_NOT_CONFIGURED);
        auto offer = updater_->check();
        if (!offer) return rejected(std::move(offer).error());
        if (!offer.value()) return {true, nullptr};
        return {true, kx71r::shell::Json(kx71r::updater::to_json(*offer.value()))};
    }
    if (name == "updater|download_and_install") {
        auto read = kx71r::shell::read_download_and_install_args(args);
        if (const auto* error = args_error(read)) return rejected(error->text);
        if (!updater_) return rejected(UPDATES_NOT_CONFIGURED);
        const auto& call = std::get<kx71r::shell::DownloadAndInstallArgs>(read);
        auto done = updater_->download_and_install(call.handle, [&](const kx71r::updater::DownloadEvent& event) {
            hub_->emit(call.event, kx71r::shell::Json(kx71r::updater::to_json(event)));
        });
        // The page must have seen every progress event before the answer.
        hub_->flush(FLUSH_LIMIT);
        if (!done) return rejected(std::move(done).error());
        return {true, nullptr};
    }
    return rejected("Command " + name + " not found");
}

}  // namespace testhost
