// Device session: open with handshake, one pending request at a time, the
// reader thread, close. Lock rule: never two of the three locks at once, and
// none of them while the sink runs.
#include "kx71r/device.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include <pthread.h>

#include <fmt/format.h>

#include "device_shared.hpp"
#include "kx71r/thread_start.hpp"

namespace kx71r {

DeviceShared::DeviceShared(std::string port_, EventSink sink_, std::unique_ptr<SerialTransport> writer_,
                           LinkSettings settings_)
    : port(std::move(port_)),
      sink(std::move(sink_)),
      settings(std::move(settings_)),
      clock(settings.clock ? *settings.clock : steady_link_clock()),
      writer(std::move(writer_)) {}

DeviceShared::~DeviceShared() {
    // Reached without close() (or on the reader thread itself): a joinable
    // std::thread must never be destroyed, so let it run out on its own.
    if (reader_handle && reader_handle->joinable()) reader_handle->detach();
}

void DeviceShared::emit(LinkEvent event) const {
    if (!sink || !*sink) return;
    // The sink belongs to the application; nothing it throws may end the
    // reader thread or a request.
    try {
        (*sink)(std::move(event));
    } catch (...) {
    }
}

void DeviceShared::wait_started(Endpoint endpoint, LinkClock::TimePoint at) const {
    if (settings.observer) settings.observer->reply_wait_started(endpoint, at);
}

void DeviceShared::wait_ended(Endpoint endpoint, LinkClock::TimePoint at) const {
    if (settings.observer) settings.observer->reply_wait_ended(endpoint, at);
}

std::string Device::reader_thread_name(const std::string& port) { return "kx71r-reader " + port; }

std::string Device::reader_system_thread_name(const std::string& port) {
    constexpr std::size_t LIMIT = 15;
    std::string base = port.substr(port.find_last_of('/') == std::string::npos ? 0 : port.find_last_of('/') + 1);
    std::string name = "kx71r-" + base;
    if (name.size() > LIMIT) name = "kx71r-" + base.substr(base.size() - (LIMIT - 6));
    // Never leave half a UTF-8 sequence at the front of the kept part.
    while (name.size() > 6 && (static_cast<unsigned char>(name[6]) & 0xC0) == 0x80) name.erase(6, 1);
    return name;
}

void reader_loop(std::shared_ptr<DeviceShared> shared, std::unique_ptr<ByteReader> reader) {
    const auto end_connection = [&shared](std::string reason) {
        {
            // Set and notify under the state lock, so a request between its
            // closed check and its wait cannot miss the wake-up.
            std::lock_guard lock(shared->state_lock);
            shared->closed.store(true);
            shared->reply_ready.notify_all();
        }
        shared->emit(LinkEvent{LinkEvent::Disconnected{std::move(reason)}});
    };

    const auto hand_over = [&shared](std::vector<ParsedItem> items) {
        if (items.empty()) return;
        {
            std::unique_lock lock(shared->state_lock);
            shared->sent.wait(lock, [&shared] { return !shared->sending || shared->closed.load(); });
        }
        for (auto& item : items) {
            if (auto* error = std::get_if<FrameError>(&item)) {
                shared->emit(LinkEvent{LinkEvent::Error{error->message()}});
                continue;
            }
            auto& frame = std::get<Frame>(item);
            shared->emit(LinkEvent{LinkEvent::RawFrame{frame, true}});
            if (frame.ack == AckKind::AckConfirmation) {
                std::lock_guard lock(shared->state_lock);
                if (shared->pending && shared->pending->endpoint.byte() == frame.endpoint) {
                    shared->pending->reply = frame.data;
                    shared->reply_ready.notify_all();
                }
            }
            auto decoded = decode_event(frame);
            if (decoded) {
                shared->emit(LinkEvent{LinkEvent::Device{std::move(decoded).value()}});
            } else {
                shared->emit(LinkEvent{LinkEvent::Error{std::move(decoded).error()}});
            }
        }
    };

    try {
        const LinkClock& clock = shared->clock;
        Bytes buffer;
        std::array<std::uint8_t, READ_CHUNK> chunk{};
        LinkClock::TimePoint last_data = clock.now();
        while (!shared->closed.load()) {
            const auto got = reader->read(chunk);
            if (got.status == ByteReader::Status::TimedOut) {
                // A frame still held after a read time-out of silence will not
                // be completed: let it go before it hides the frames after it.
                // The silence is measured on the link's clock, which the port's
                // own poll time-out only gives the chance to look at.
                const auto now = clock.now();
                if (!buffer.empty() && now - last_data >= shared->settings.read_timeout) {
                    hand_over(parse_frames_after_gap(buffer));
                }
                if (shared->settings.observer) shared->settings.observer->read_done(0, now);
                continue;
            }
            if (got.status != ByteReader::Status::Data) {
                end_connection(got.error);
                return;
            }
            last_data = clock.now();
            if (shared->settings.observer) shared->settings.observer->read_done(got.count, last_data);
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.count));
            hand_over(parse_frames(buffer));
        }
    } catch (const std::exception& e) {
        end_connection(fmt::format("reader failed: {}", e.what()));
    } catch (...) {
        end_connection("reader failed");
    }
}

Device::Device(std::shared_ptr<DeviceShared> shared, FirmwareVersion version)
    : shared_(std::move(shared)), version_(version) {}

const std::string& Device::port() const noexcept { return shared_->port; }

Result<Device, DeviceError> Device::open(const std::string& port, EventSink sink, LinkSettings settings) {
    // Linux opens the path as given: the "\\.\" prefix is a Windows device
    // namespace and has no meaning here.
    auto transport = open_serial_port(port);
    if (!transport) return Err(std::move(transport).error());
    auto reader = transport.value()->try_clone_reader();
    if (!reader) return Err(std::move(reader).error());

    auto shared =
        std::make_shared<DeviceShared>(port, std::move(sink), std::move(transport).value(), std::move(settings));
    try {
        std::thread thread([shared, r = std::move(reader).value()]() mutable {
            const std::string name = Device::reader_system_thread_name(shared->port);
            pthread_setname_np(pthread_self(), name.c_str());
            thread_started(Device::reader_thread_name(shared->port).c_str());
            reader_loop(std::move(shared), std::move(r));
        });
        std::lock_guard lock(shared->reader_handle_lock);
        shared->reader_handle.emplace(std::move(thread));
    } catch (const std::system_error& e) {
        return Err(DeviceError(DeviceError::Io{e.what()}));
    }

    Device device(shared, FirmwareVersion{});
    std::optional<DeviceError> last_error;
    for (int attempt = 0; attempt < shared->settings.identify_attempts; ++attempt) {
        auto version = device.identify();
        if (version) {
            device.version_ = version.value();
            return device;
        }
        if (version.error().is<DeviceError::NotConnected>()) break;
        last_error = std::move(version).error();
    }
    device.close();
    if (last_error) return Err(std::move(*last_error));
    return Err(DeviceError(DeviceError::NotConnected{}));
}

Result<Bytes, DeviceError> Device::request(Endpoint endpoint, std::span<const std::uint8_t> data) const {
    auto& s = *shared_;
    if (s.closed.load()) return Err(DeviceError(DeviceError::NotConnected{}));
    {
        std::lock_guard lock(s.state_lock);
        if (s.pending) return Err(DeviceError(DeviceError::Busy{s.pending->endpoint}));
        s.pending = PendingRequest{endpoint, std::nullopt};
        s.sending = true;
    }
    const auto sending_done = [&s] {
        s.sending = false;
        s.sent.notify_all();
    };

    Frame frame{endpoint.byte(), Bytes(data.begin(), data.end()), AckKind::AckRequest};
    const Bytes wire = encode_frame(frame);
    Result<void, std::string> written;
    {
        std::lock_guard lock(s.writer_lock);
        written = s.writer->write_all(wire);
    }
    if (!written) {
        std::lock_guard lock(s.state_lock);
        s.pending.reset();
        sending_done();
        return Err(DeviceError(DeviceError::Io{std::move(written).error()}));
    }

    s.emit(LinkEvent{LinkEvent::RawFrame{std::move(frame), false}});
    auto now = s.clock.now();
    const auto deadline = now + s.settings.reply_timeout;

    std::unique_lock lock(s.state_lock);
    sending_done();
    // Told under the lock that the wait below first releases: whoever sees
    // the wait start acts on a request that is in it.
    s.wait_started(endpoint, now);
    for (;;) {
        if (s.pending->reply) {
            Bytes reply = std::move(*s.pending->reply);
            s.pending.reset();
            s.wait_ended(endpoint, now);
            return reply;
        }
        if (now >= deadline || s.closed.load()) {
            s.pending.reset();
            s.wait_ended(endpoint, now);
            if (s.closed.load()) return Err(DeviceError(DeviceError::NotConnected{}));
            return Err(DeviceError(DeviceError::NoAck{endpoint}));
        }
        now = s.clock.wait_until(s.reply_ready, lock, deadline);
    }
}

Result<FirmwareVersion, DeviceError> Device::identify() const {
    auto reply = request(Endpoint::Id, ID_PAYLOAD);
    if (!reply) return Err(std::move(reply).error());
    const Bytes& r = reply.value();
    if (r.size() < ID_PAYLOAD.size() || !std::equal(ID_PAYLOAD.begin(), ID_PAYLOAD.end(), r.begin())) {
        return Err(DeviceError(DeviceError::UnexpectedReply{Endpoint::Id, "missing KX71R echo"}));
    }
    if (r.size() < 8) return Err(DeviceError(DeviceError::UnexpectedReply{Endpoint::Id, "missing version bytes"}));
    return FirmwareVersion{r[5], r[6], r[7]};
}

void Device::close() const noexcept {
    auto& s = *shared_;
    {
        // Under the state lock, so a reader holding back received frames
        // cannot miss it (a sink may close while its request is sending).
        std::lock_guard lock(s.state_lock);
        s.closed.store(true);
    }
    s.sent.notify_all();
    std::lock_guard lock(s.reader_handle_lock);
    if (!s.reader_handle) return;
    std::thread handle = std::move(*s.reader_handle);
    s.reader_handle.reset();
    if (!handle.joinable()) return;
    if (handle.get_id() == std::this_thread::get_id()) {
        handle.detach();  // called from the sink: the reader ends at its next loop top
    } else {
        handle.join();
    }
}

}  // namespace kx71r
