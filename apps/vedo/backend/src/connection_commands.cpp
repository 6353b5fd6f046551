// The connection commands (list_ports, connect, disconnect,
// install_udev_rule) and open_device, which opens a named port or finds a
// tester. connect and disconnect take the state's connection gate, so two of
// them never interleave and no displaced connection keeps its reader running.
// A connection they end is let go before they answer: the page may open the
// same port again as soon as it has the answer.
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx71r/ports.hpp"
#include "vedo/args.hpp"
#include "vedo/commands.hpp"
#include "vedo/events.hpp"
#include "vedo/runtime.hpp"

namespace vedo {

namespace {

std::mutex opener_mutex;
DeviceOpener replaced_opener;  // guarded by opener_mutex; empty means Device::open

kx71r::Result<kx71r::Device, kx71r::DeviceError> open_port(const std::string& port, kx71r::EventSink sink) {
    DeviceOpener opener;
    {
        std::lock_guard lock(opener_mutex);
        opener = replaced_opener;
    }
    return opener ? opener(port, std::move(sink)) : kx71r::Device::open(port, std::move(sink));
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <class N>
Json optional_json(const std::optional<N>& number) {
    return number ? Json(*number) : Json(nullptr);
}

Json port_info_json(const kx71r::PortInfo& port) {
    Json out = Json::object();
    out["path"] = port.path;
    out["vid"] = optional_json(port.vid);
    out["pid"] = optional_json(port.pid);
    out["serial_number"] = optional_json(port.serial_number);
    out["manufacturer"] = optional_json(port.manufacturer);
    out["product"] = optional_json(port.product);
    out["interface"] = optional_json(port.interface);
    out["is_kx71r"] = port.is_kx71r;
    return out;
}

// The error value of connect; keys in byte order, "path" only for a refused
// permission.
Json connect_error(std::string_view kind, const std::string& message, const std::optional<std::string>& path) {
    Json out = Json::object();
    out["can_fix"] = false;
    out["kind"] = kind;
    out["message"] = message;
    if (path) out["path"] = *path;
    return out;
}

Json connect_error(const kx71r::DeviceError& error) {
    if (error.is<kx71r::DeviceError::PermissionDenied>()) {
        return connect_error("permission", error.message(), error.as<kx71r::DeviceError::PermissionDenied>().port);
    }
    const auto kind = error.is<kx71r::DeviceError::NoDevice>() ? "not_found" : "other";
    return connect_error(kind, error.message(), std::nullopt);
}

// The serial number of the port the device was opened on, from a fresh
// listing; nothing when the listing fails or no path matches exactly.
std::optional<std::string> serial_number_of(const std::string& port) {
    auto listing = kx71r::enumerate_ports();
    if (!listing) return std::nullopt;
    for (const auto& entry : listing.value()) {
        if (entry.path == port) return entry.serial_number;
    }
    return std::nullopt;
}

// Closes an opened device unless it was handed on: a task that fails between
// the open and the store must not leave a reader running.
class OpenedDevice {
public:
    explicit OpenedDevice(kx71r::Device device) : device_(make_device_handle(std::move(device))) {}
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    ~OpenedDevice() {
        if (device_) device_->close();
    }
    const kx71r::Device& operator*() const { return *device_; }
    DeviceHandle release() { return std::exchange(device_, nullptr); }

private:
    DeviceHandle device_;
};

// The job of close_device. One that is dropped unrun (no thread could be
// started for it) still stops the reader.
class ClosingJob {
public:
    explicit ClosingJob(DeviceHandle device) noexcept : device_(std::move(device)) {}
    ClosingJob(ClosingJob&&) noexcept = default;
    ClosingJob(const ClosingJob&) = delete;
    ClosingJob& operator=(const ClosingJob&) = delete;
    ClosingJob& operator=(ClosingJob&&) = delete;
    ~ClosingJob() {
        if (device_) device_->close();
    }
    void operator()() noexcept { close_and_release(std::exchange(device_, nullptr)); }

private:
    DeviceHandle device_;
};

}  // namespace

asio::awaitable<TaskOutcome<void>> close_device(DeviceHandle device) {
    auto closing = run_on_blocking_pool(ClosingJob(std::move(device)));
    auto closed = co_await std::move(closing);
    co_return closed;
}

void set_device_opener(DeviceOpener opener) {
    std::lock_guard lock(opener_mutex);
    std::swap(replaced_opener, opener);
}

kx71r::Result<kx71r::Device, kx71r::DeviceError> open_device(const Backend& backend,
                                                             const std::optional<std::string>& port,
                                                             const std::optional<std::string>& serial_number) {
    if (port) return open_port(*port, make_event_sink(backend, *port));

    auto listing = kx71r::enumerate_ports();
    if (!listing) return kx71r::Err(std::move(listing).error());
    std::vector<std::string> candidates;
    for (auto& entry : listing.value()) {
        if (entry.is_kx71r && (!serial_number || entry.serial_number == serial_number)) {
            candidates.push_back(std::move(entry.path));
        }
    }
    listing = std::vector<kx71r::PortInfo>{};
    if (candidates.empty()) {
        std::string no_port =
            fmt::format("no serial port with USB id {:04X}:{:04X}", kx71r::USB_VENDOR_ID, kx71r::USB_PRODUCT_ID);
        if (serial_number) no_port += fmt::format(" and serial number {}", *serial_number);
        return kx71r::Err(kx71r::DeviceError(kx71r::DeviceError::NoDevice{std::move(no_port)}));
    }

    std::optional<kx71r::DeviceError> permission;
    std::vector<std::string> failures;
    for (const std::string& path : candidates) {
        auto opened = open_port(path, make_event_sink(backend, path));
        if (opened) return opened;
        kx71r::DeviceError error = std::move(opened).error();
        if (error.is<kx71r::DeviceError::PermissionDenied>()) {
            if (!permission) permission = std::move(error);
            continue;
        }
        failures.push_back(fmt::format("{}: {}", path, error.message()));
    }
    if (permission) return kx71r::Err(std::move(*permission));
    return kx71r::Err(kx71r::DeviceError(kx71r::DeviceError::NoDevice{fmt::format("{}", fmt::join(failures, "; "))}));
}

namespace commands {

asio::awaitable<void> list_ports(Backend, Invocation call) {
    auto listing = run_on_blocking_pool([] { return kx71r::enumerate_ports(); });
    auto done = co_await std::move(listing);
    auto listed = flatten(std::move(done));
    if (rejected(call, listed)) co_return;
    Json out = Json::array();
    for (const auto& port : listed.value()) out.push_back(port_info_json(port));
    call.resolver->resolve(std::move(out));
}

asio::awaitable<void> connect(Backend backend, Invocation call) {
    constexpr std::string_view NAME = "connect";
    auto state = args::state(backend, NAME);
    if (rejected(call, state)) co_return;
    auto port = args::optional_string(call, NAME, "port");
    if (rejected(call, port)) co_return;
    // Refused before the old connection is touched: the system would open
    // the name up to the NUL, and the rest would follow it into the events,
    // the state and the log.
    if (port.value() && port.value()->find('\0') != std::string::npos) {
        call.resolver->reject(Json(args::nul_character_text("port name")));
        co_return;
    }
    AppState& app_state = *state.value();
    const GateTurn turn = co_await enter_gate(app_state.connection_gate());

    // The old connection may be on the very port about to be opened.
    if (DeviceHandle previous = app_state.take_device()) {
        auto closing = close_device(std::move(previous));
        auto closed = co_await std::move(closing);
        if (!closed) {
            std::string reason = std::move(closed).error();
            emit_connection_state(*backend.app, ConnectionState{ConnectionState::Disconnected{reason}});
            call.resolver->reject(connect_error("other", reason, std::nullopt));
            co_return;
        }
    }
    emit_connection_state(*backend.app, ConnectionState{ConnectionState::Connecting{port.value()}});

    auto opening = run_on_blocking_pool([backend, port = port.value()] { return open_device(backend, port); });
    auto opened = co_await std::move(opening);
    std::optional<Json> failure;
    std::string reason;
    if (!opened) {
        reason = std::move(opened).error();
        failure = connect_error("other", reason, std::nullopt);
    } else if (!opened.value()) {
        const kx71r::DeviceError& error = opened.value().error();
        reason = error.message();
        failure = connect_error(error);
    }
    if (failure) {
        emit_connection_state(*backend.app, ConnectionState{ConnectionState::Disconnected{std::move(reason)}});
        call.resolver->reject(std::move(*failure));
        co_return;
    }

    OpenedDevice device(std::move(opened.value()).value());
    ConnectionInfo info{(*device).port(), (*device).version(), serial_number_of((*device).port())};
    if (DeviceHandle displaced = app_state.set_connected(device.release(), info)) {
        // Closed even when the job cannot run, so its outcome changes nothing.
        auto closing = close_device(std::move(displaced));
        [[maybe_unused]] auto closed = co_await std::move(closing);
    }
    emit_connection_state(*backend.app, ConnectionState{ConnectionState::Connected{info}});
    call.resolver->resolve(serialize_connection_info(info));
}

asio::awaitable<void> disconnect(Backend backend, Invocation call) {
    auto state = args::state(backend, "disconnect");
    if (rejected(call, state)) co_return;
    AppState& app_state = *state.value();
    const GateTurn turn = co_await enter_gate(app_state.connection_gate());

    if (DeviceHandle device = app_state.take_device()) {
        auto closing = close_device(std::move(device));
        auto closed = co_await std::move(closing);
        if (!closed) {
            call.resolver->reject(Json(std::move(closed).error()));
            co_return;
        }
    }
    emit_connection_state(*backend.app, ConnectionState{ConnectionState::Disconnected{}});
    call.resolver->resolve(nullptr);
}

asio::awaitable<void> install_udev_rule(Backend, Invocation call) {
    auto installing = run_on_blocking_pool(
        []() -> kx71r::Result<void, std::string> { return kx71r::Err(std::string(INSTALL_UDEV_RULE_TEXT)); });
    auto outcome = co_await std::move(installing);
    answer_done(call, flatten(std::move(outcome)));
}

}  // namespace commands

}  // namespace vedo
