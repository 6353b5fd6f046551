// The page's command dispatcher, the inline commands and the window-destroyed
// path. Runs on the shell's thread: it starts tasks and never waits for one.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "vedo/args.hpp"
#include "vedo/commands.hpp"
#include "vedo/entry_points.hpp"
#include "vedo/runtime.hpp"
#include "vedo/state.hpp"

namespace vedo {

namespace {

using TaskCommand = asio::awaitable<void> (*)(Backend, Invocation);

// The plain function pointer means a command can be listed only if it takes exactly a Backend and
// an Invocation; anything more must be fixed at compile time, as the template argument of
// without_arguments is.
struct TaskEntry {
    std::string_view name;
    TaskCommand start;
};

// Commands that run_inline answers before dispatch_command returns, on the calling thread and
// without a task, so they must not block.
enum class Inline { GetConnection, FirmwareInfo, UpdateCheckPolicy };

struct InlineEntry {
    std::string_view name;
    Inline which;
};

// Grouped by name length: a name is compared only with those of its length.
constexpr TaskEntry TASKS[] = {
    {"ping", commands::ping},
    {"idle", commands::without_arguments<&kx71r::Device::idle>},
    {"buz_ok", commands::without_arguments<&kx71r::Device::buz_ok>},
    {"connect", commands::connect},
    {"buz_err", commands::without_arguments<&kx71r::Device::buz_err>},
    {"list_ports", commands::list_ports},
    {"disconnect", commands::disconnect},
    {"set_config", commands::set_config},
    {"mes_static", commands::without_arguments<&kx71r::Device::mes_static>},
    {"detect_insert", commands::without_arguments<&kx71r::Device::detect_insert>},
    {"detect_remove", commands::without_arguments<&kx71r::Device::detect_remove>},
    {"mes_button_cap", commands::mes_button_cap},
    {"save_text_file", commands::save_text_file},
    {"update_firmware", commands::update_firmware},
    {"mes_button_mech", commands::without_arguments<&kx71r::Device::mes_button_mech>},
    {"install_udev_rule", commands::install_udev_rule},
};

constexpr InlineEntry INLINE[] = {
    {"firmware_info", Inline::FirmwareInfo},
    {"get_connection", Inline::GetConnection},
    {"update_check_policy", Inline::UpdateCheckPolicy},
};

// These bounds turn a name away before either table is searched: ping and idle have 4 characters,
// update_check_policy has 19. A new command whose name falls outside them is not found until they
// are widened.
constexpr std::size_t SHORTEST_NAME = 4;
constexpr std::size_t LONGEST_NAME = 19;

void answer(Resolver& resolver, kx71r::Result<Json, std::string> outcome) {
    if (outcome) {
        resolver.resolve(std::move(outcome).value());
    } else {
        resolver.reject(Json(std::move(outcome).error()));
    }
}

// The first two fail when args::state does, so they go through answer; update_check_policy has no
// failure to report and resolves directly.
void run_inline(Inline which, const Backend& backend, Resolver& resolver) {
    switch (which) {
        case Inline::GetConnection: answer(resolver, commands::get_connection(backend)); return;
        case Inline::FirmwareInfo: answer(resolver, commands::firmware_info(backend)); return;
        case Inline::UpdateCheckPolicy: resolver.resolve(commands::update_check_policy()); return;
    }
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Returns true once the name is matched, even if the command then rejects. False means the name is
// unknown and nothing has been answered, so the answer is left to the caller.
bool dispatch_command(const Backend& backend, Invocation invocation) {
    const std::string_view name = invocation.name;
    if (name.size() < SHORTEST_NAME || name.size() > LONGEST_NAME) return false;
    // Every command answers through the resolver; a call without one still
    // runs, its answer going nowhere.
    if (!invocation.resolver) invocation.resolver = std::make_shared<Resolver>([](bool, Json) {});
    for (const TaskEntry& entry : TASKS) {
        if (entry.name.size() != name.size() || entry.name != name) continue;
        // The call is moved into the coroutine below, so the catch block needs its own copy of the
        // resolver. The name is a view into that same call and must not be read after the move,
        // which is why the loop returns straight after a match.
        auto resolver = invocation.resolver;
        try {
            spawn_task(resolver, entry.start(backend, std::move(invocation)));
        } catch (...) {
            // Only making the coroutine can throw here (out of memory).
            if (resolver) resolver->reject(Json(task_failure_text(next_task_number(), std::current_exception())));
        }
        return true;
    }
    for (const InlineEntry& entry : INLINE) {
        if (entry.name.size() != name.size() || entry.name != name) continue;
        if (invocation.resolver) run_inline(entry.which, backend, *invocation.resolver);
        return true;
    }
    return false;
}

// Taking the device out of the state before closing it leaves nothing for a second call to close.
// The slot is also empty while an update has taken the device for flashing.
void on_window_destroyed(const Backend& backend) {
    if (!backend.state) return;
    if (DeviceHandle device = backend.state->take_device()) device->close();
}

namespace commands {

// Having no connection is a normal answer here, resolved as null; only a failure to get the state
// is an error.
kx71r::Result<Json, std::string> get_connection(const Backend& backend) {
    auto state = args::state(backend, "get_connection");
    if (!state) return kx71r::Err(std::move(state).error());
    const auto info = state.value()->connection_info();
    return info ? serialize_connection_info(*info) : Json(nullptr);
}

// Answers without a connection too: bundled is still filled in, current is left out and both flags
// are false.
kx71r::Result<Json, std::string> firmware_info(const Backend& backend) {
    auto state = args::state(backend, "firmware_info");
    if (!state) return kx71r::Err(std::move(state).error());
    std::optional<kx71r::FirmwareVersion> current;
    if (auto info = state.value()->connection_info()) current = info->firmware;

    const bool update_available = current && *current < FIRMWARE_IMAGE_VERSION;
    // Pairs compare major first, then minor: with a minimum of 2.1, firmware 2.0 fails while 2.1
    // and 3.0 pass. This mirrors the test in refusal_of_stored_connection, so the two must change
    // together or the page will offer updates that update_firmware refuses.
    const bool can_self_update =
        current && std::pair(current->major, current->minor) >=
                       std::pair(MIN_USB_UPDATE_VERSION.major, MIN_USB_UPDATE_VERSION.minor);
    Json out = Json::object();
    out["bundled"] = serialize_firmware_version(FIRMWARE_IMAGE_VERSION);
    if (current) out["current"] = serialize_firmware_version(*current);
    out["update_available"] = update_available;
    out["can_self_update"] = can_self_update;
    return out;
}

Json update_check_policy() {
    // Read at every call: the value may change while the program runs.
    const char* value = std::getenv("KX71R_UPDATE_CHECK");
    // The null test comes first because strcmp needs a string. The match is exact and
    // case-sensitive, so "off" gives "none" while "OFF", like an unset variable, gives "boot".
    if (value && (std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0 || std::strcmp(value, "none") == 0)) {
        return "none";
    }
    return "boot";
}

}  // namespace commands

}  // namespace vedo
