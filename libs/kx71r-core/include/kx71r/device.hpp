// One open connection to a tester: open with handshake, request/confirmation
// with a single pending slot, the reader thread, close, and the tester
// commands. Never holds one of its locks while it calls the sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kx71r/error.hpp"
#include "kx71r/events.hpp"
#include "kx71r/frame.hpp"
#include "kx71r/link_clock.hpp"
#include "kx71r/result.hpp"

namespace kx71r {

inline constexpr std::uint32_t BAUD_RATE = 115200;
inline constexpr std::size_t READ_CHUNK = 512;
inline constexpr std::chrono::milliseconds READ_TIMEOUT{50};
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{500};
inline constexpr int IDENTIFY_ATTEMPTS = 3;

// The link's deadlines and the clock it reads them on. The defaults are the
// product's; a test sets its own, or drives a clock of its own.
struct LinkSettings {
    // How long a request waits for its confirmation.
    std::chrono::milliseconds reply_timeout = REPLY_TIMEOUT;
    // How many identify requests an open makes before it gives up.
    int identify_attempts = IDENTIFY_ATTEMPTS;
    // Silence this long on `clock` after the last bytes came lets go of a
    // frame still held (a quiet gap). The port is polled every READ_TIMEOUT
    // whatever this is.
    std::chrono::milliseconds read_timeout = READ_TIMEOUT;
    // Shared with the link's threads, which may outlive the Device; empty
    // means steady_link_clock().
    std::shared_ptr<const LinkClock> clock;
    std::shared_ptr<LinkObserver> observer;
};

inline constexpr std::uint8_t ID_PAYLOAD_BYTES[5] = {'K', 'X', '7', '1', 'R'};
inline constexpr std::span<const std::uint8_t> ID_PAYLOAD{ID_PAYLOAD_BYTES};
inline constexpr std::uint8_t BOOT_PAYLOAD_BYTES[4] = {'B', 'O', 'O', 'T'};
inline constexpr std::span<const std::uint8_t> BOOT_PAYLOAD{BOOT_PAYLOAD_BYTES};

inline constexpr std::uint8_t MAX_SENSITIVITY = 128;
inline constexpr std::uint8_t MAX_BUZZER = 100;
inline constexpr std::uint8_t PIN_COUNT = 25;

struct LinkEvent {
    struct RawFrame { Frame frame; bool rx; };
    struct Device { DeviceEvent event; };
    struct Error { std::string text; };
    struct Disconnected { std::string reason; };

    using Variant = std::variant<RawFrame, Device, Error, Disconnected>;
    Variant v;

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v); }
    template <class T>
    const T& as() const { return std::get<T>(v); }
};

// Called on the reader thread and on each requesting thread; calls overlap.
using EventSink = std::shared_ptr<const std::function<void(LinkEvent)>>;

// A reading handle on the port. read() waits at most READ_TIMEOUT for the
// first byte and returns early with what is buffered; TimedOut means that
// nothing arrived for the whole READ_TIMEOUT (the reader then looks on its
// link clock whether the silence since the last bytes is a quiet gap).
class ByteReader {
public:
    enum class Status { Data, TimedOut, Closed, Failed };
    struct ReadResult {
        Status status;
        std::size_t count = 0;
        std::string error;  // description, for Closed and Failed

        static ReadResult timed_out() { return {Status::TimedOut, 0, {}}; }
        static ReadResult data(std::size_t n) { return {Status::Data, n, {}}; }
        static ReadResult closed(std::string why) { return {Status::Closed, 0, std::move(why)}; }
        static ReadResult failed(std::string why) { return {Status::Failed, 0, std::move(why)}; }
    };
    virtual ~ByteReader() = default;
    virtual ReadResult read(std::span<std::uint8_t> into) = 0;
};

// The write side of an open port.
class SerialTransport {
public:
    virtual ~SerialTransport() = default;
    // Writes every byte within READ_TIMEOUT in total; the failure text is the
    // I/O error's description.
    virtual Result<void, std::string> write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual Result<std::unique_ptr<ByteReader>, DeviceError> try_clone_reader() = 0;
};

// Opens and configures a port (115200 8N1 raw, exclusive, DTR set, RTS
// cleared); bytes already received stay to be read.
Result<std::unique_ptr<SerialTransport>, DeviceError> open_serial_port(const std::string& path);

// The state a device shares with its reader thread (src/device_shared.hpp).
struct DeviceShared;

class Device {
public:
    static Result<Device, DeviceError> open(const std::string& port, EventSink sink, LinkSettings settings = {});

    Result<Bytes, DeviceError> request(Endpoint endpoint, std::span<const std::uint8_t> data) const;
    Result<FirmwareVersion, DeviceError> identify() const;
    void close() const noexcept;

    const std::string& port() const noexcept;
    const FirmwareVersion& version() const noexcept { return version_; }

    Result<void, DeviceError> set_config(std::uint8_t sensitivity, std::uint8_t buzzer) const;
    Result<void, DeviceError> detect_insert() const;
    Result<void, DeviceError> mes_static() const;
    Result<void, DeviceError> mes_button_mech() const;
    Result<void, DeviceError> mes_button_cap(std::span<const std::uint8_t> pins) const;
    Result<void, DeviceError> detect_remove() const;
    Result<void, DeviceError> buz_err() const;
    Result<void, DeviceError> buz_ok() const;
    Result<void, DeviceError> idle() const;

    // "kx71r-reader {port}", the reader thread's name in diagnostics.
    static std::string reader_thread_name(const std::string& port);
    // The name given to the system, which keeps 15 bytes on Linux:
    // "kx71r-" and the end of the port's file name.
    static std::string reader_system_thread_name(const std::string& port);

private:
    Device(std::shared_ptr<DeviceShared> shared, FirmwareVersion version);

    std::shared_ptr<DeviceShared> shared_;
    FirmwareVersion version_;
};

}  // namespace kx71r
