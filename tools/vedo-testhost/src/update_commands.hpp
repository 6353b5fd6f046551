// The shell commands of the page's update dialog as the test host answers
// them: the updater against the feed given on the command line, handles,
// and a restart that is only counted (the test host never replaces itself),
// or refused as the program refuses it when the update target could not be
// started.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "event_hub.hpp"
#include "kx71r/shell/app.hpp"
#include "kx71r/updater/updater.hpp"
#include "options.hpp"

namespace testhost {

inline constexpr const char* UPDATES_NOT_CONFIGURED = "application updates are not configured in this test host";

class UpdateCommands {
public:
    // The answer of a call: ok and the value, or not ok and the error.
    using Answer = std::pair<bool, kx71r::shell::Json>;

    UpdateCommands(const Options& options, std::shared_ptr<EventHub> hub);

    // True for the names handle() answers.
    static bool handles(const std::string& name);

    // updater|check, updater|download_and_install, resources|close and
    // process|restart. Blocks for as long as the updater works; the progress
    // events of an install are on every open stream before it returns.
    Answer handle(const std::string& name, const kx71r::shell::Json& args);

    std::uint64_t restarts() const noexcept { return restarts_.load(); }

private:
    std::shared_ptr<EventHub> hub_;
    std::unique_ptr<kx71r::updater::Updater> updater_;  // null: not configured
    std::filesystem::path target_;                      // empty: not configured
    std::atomic<std::uint64_t> restarts_{0};
};

}  // namespace testhost
