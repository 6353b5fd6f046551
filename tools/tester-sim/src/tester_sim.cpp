// The simulated tester: pty set-up, the one I/O thread that reads, answers and
// writes, and the fault modes. The thread never blocks in a write (the master
// is non-blocking and output waits in a queue), so the host can always write.
// It never leaves a frame half-written either: a real tester does not stop
// inside a frame because the computer is busy, but this one runs in the
// computer, and if its process were held up with half a frame on the line for
// longer than the host's quiet gap, the host would rightly give the frame up.
#include "tester_sim/tester_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kx71r/device.hpp"

namespace tester_sim {
namespace {

using Clock = std::chrono::steady_clock;
using kx71r::AckKind;
using kx71r::Endpoint;
using kx71r::PairRecord;
using kx71r::PinRecord;
using kx71r::PinState;

// While the master reports a hang-up (nobody holds the slave), poll() would
// return at once forever; look again after this pause instead.
constexpr std::chrono::milliseconds EIO_BACKOFF{20};
// How much of the host's side of the pty the sim fills at most: what the host
// has not read yet and the next write together. A write is cut short only
// once the line discipline's buffer (4095 bytes) and the kernel's buffer
// behind it (some 16 KiB) are full; staying within half the first, and
// writing again only once the last write has reached it, keeps every write
// whole with room to spare. Output beyond it waits, in whole frames.
constexpr std::size_t LINE_ROOM = 2048;
// While output waits for the host to read, how often to look again: the
// host's reads wake nothing on the master's side.
constexpr std::chrono::milliseconds ROOM_RECHECK{1};
// A write normally reaches the line discipline within microseconds; should
// the kernel never say so, carry on after this long rather than stall.
constexpr std::chrono::milliseconds PUSH_WAIT_LIMIT{100};
// Flood frames are generated in batches of about this many bytes so that one
// write moves many frames, while replies still get in between batches.
constexpr std::size_t FLOOD_BATCH_BYTES = 1024;
static_assert(FLOOD_BATCH_BYTES <= LINE_ROOM);
constexpr std::size_t READ_BYTES = 4096;
constexpr int MAX_IOV = 64;

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string frame_text(const Frame& f) {
    const auto ep = Endpoint::from_byte(f.endpoint);
    const std::string name = ep ? std::string(kx71r::endpoint_wire_name(*ep)) : fmt::format("{:#04x}", f.endpoint);
    return fmt::format("{} {} [{}]", name, kx71r::ack_kind_name(f.ack), kx71r::hex_bytes(f.data));
}

PairRecord pair(int pin_a, std::uint8_t state_a, int pin_b, std::uint8_t state_b, int vdrop_ab, int vdrop_ba) {
    return PairRecord{static_cast<std::int8_t>(pin_a), state_a, static_cast<std::int8_t>(pin_b), state_b,
                      static_cast<std::int8_t>(vdrop_ab), static_cast<std::int8_t>(vdrop_ba)};
}

Bytes encode(const Frame& frame, bool bad_crc) {
    Bytes bytes = kx71r::encode_frame(frame);
    if (bad_crc) bytes.back() ^= 0xFF;
    return bytes;
}

// What a request produces: the confirmation bytes and, for measurements and
// detections, the later event frame.
struct Answer {
    Bytes confirmation;
    std::optional<Frame> result;
};

std::optional<Frame> result_for(const Frame& request) {
    auto event = [](Endpoint ep, Bytes data) { return Frame{ep.byte(), std::move(data), AckKind::NoAck}; };
    switch (request.endpoint) {
        case Endpoint::MesStatic: return event(Endpoint::OnStaticMes, encode_pairs(static_pairs()));
        case Endpoint::MesButtonMech: return event(Endpoint::OnButtonMech, encode_pairs(button_mech_pairs()));
        case Endpoint::MesButtonCap: return event(Endpoint::OnButtonCap, encode_pins(button_cap_pins(request.data)));
        case Endpoint::DetectInsert: return event(Endpoint::OnInsert, {});
        case Endpoint::DetectRemove: return event(Endpoint::OnRemove, {});
        default: return std::nullopt;
    }
}

Bytes confirmation_data(const Frame& request, const Behaviour& b) {
    if (request.endpoint != Endpoint::Id) return {};
    const Bytes version = {b.version.major, b.version.minor, b.version.patch};
    Bytes data;
    switch (b.id_reply) {
        case IdReply::Echo:
            data = request.data;
            data.insert(data.end(), version.begin(), version.end());
            break;
        case IdReply::NoEcho:
            data = version;
            break;
        case IdReply::WrongEcho:
            data.assign(std::begin(WRONG_ECHO), std::end(WRONG_ECHO));
            data.insert(data.end(), version.begin(), version.end());
            break;
        case IdReply::ShortVersion:
            data = request.data;
            data.push_back(b.version.major);
            data.push_back(b.version.minor);
            break;
    }
    return data;
}

Answer answer(const Frame& request, const Behaviour& b) {
    Answer a;
    if (b.garbage) a.confirmation.assign(std::begin(GARBAGE), std::end(GARBAGE));
    const auto endpoint = static_cast<std::uint8_t>(b.wrong_endpoint ? request.endpoint + 1 : request.endpoint);
    const Bytes data = confirmation_data(request, b);
    auto append = [&](Bytes d) {
        const Bytes bytes = encode(Frame{endpoint, std::move(d), AckKind::AckConfirmation}, b.bad_crc);
        a.confirmation.insert(a.confirmation.end(), bytes.begin(), bytes.end());
    };
    if (b.double_confirm) {
        Bytes first = data;
        first.push_back(DOUBLE_FIRST_MARK);
        Bytes second = data;
        second.push_back(DOUBLE_SECOND_MARK);
        append(std::move(first));
        append(std::move(second));
    } else {
        append(data);
    }
    if (b.send_results) a.result = result_for(request);
    return a;
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::vector<PairRecord> static_pairs() {
    return {
        pair(0, PinState::LED_A, 5, PinState::LED_C, 95, -56),  // a LED, forward about 1.9 V
        pair(1, PinState::SHORT, 2, PinState::SHORT, 0, 0),
        pair(7, PinState::COM, 8, PinState::LED_AC, 90, -90),
        pair(24, PinState::NOT_CONNECTED, 23, PinState::NOT_CONNECTED, 127, -128),
    };
}

std::vector<PairRecord> button_mech_pairs() {
    return {
        pair(3, PinState::COM, 4, PinState::BUT1, 1, -1),
        pair(3, PinState::COM, 9, PinState::BUT0, 0, 0),
    };
}

std::vector<PinRecord> button_cap_pins(const Bytes& requested) {
    std::vector<PinRecord> pins;
    const std::size_t n = std::min<std::size_t>(requested.size(), 255);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t pin = requested[i];
        pins.push_back(PinRecord{static_cast<std::int8_t>(pin), (pin % 2) ? std::uint8_t{PinState::TCH1}
                                                                          : std::uint8_t{PinState::TCH0}});
    }
    return pins;
}

Bytes encode_pairs(const std::vector<PairRecord>& pairs) {
    Bytes data{static_cast<std::uint8_t>(pairs.size())};
    for (const auto& p : pairs) {
        data.insert(data.end(), {static_cast<std::uint8_t>(p.pin_a), p.state_a, static_cast<std::uint8_t>(p.pin_b),
                                 p.state_b, static_cast<std::uint8_t>(p.vdrop_ab),
                                 static_cast<std::uint8_t>(p.vdrop_ba)});
    }
    return data;
}

Bytes encode_pins(const std::vector<PinRecord>& pins) {
    Bytes data{static_cast<std::uint8_t>(pins.size())};
    for (const auto& p : pins) data.insert(data.end(), {static_cast<std::uint8_t>(p.pin), p.state});
    return data;
}

TesterSim::TesterSim(Behaviour behaviour, Log log) : behaviour_(std::move(behaviour)), log_(std::move(log)) {
    struct Guard {
        TesterSim* self;
        bool armed = true;
        ~Guard() {
            if (!armed) return;
            close_fd(self->master_);
            close_fd(self->slave_);
            close_fd(self->wake_fd_);
            close_fd(self->arrival_fd_);
        }
    } guard{this};

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw_errno("posix_openpt");
    if (::grantpt(master_) != 0) throw_errno("grantpt");
    if (::unlockpt(master_) != 0) throw_errno("unlockpt");
    std::array<char, 128> name{};
    if (::ptsname_r(master_, name.data(), name.size()) != 0) throw_errno("ptsname_r");
    path_ = name.data();

    // We hold a slave handle of our own for the whole life of the sim: while
    // no slave is open the master reads fail with EIO and poll() reports a
    // hang-up, so a host that closes and reopens the port (a reconnect) would
    // otherwise leave a window where the sim cannot tell "closed" from "gone".
    // TIOCEXCL on the host's handle does not affect a handle opened before it.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw_errno("open pty slave");
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) throw_errno("tcgetattr");
    ::cfmakeraw(&tio);  // no echo, no line editing, no CR/LF mapping: bytes pass untouched
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0) throw_errno("tcsetattr");

    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl O_NONBLOCK");

    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw_errno("eventfd");

    // Each time written bytes reach the line discipline its readers are
    // woken; an edge-triggered watch on our own slave handle sees every such
    // wake-up, which is how the thread learns that its last write has landed.
    arrival_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (arrival_fd_ < 0) throw_errno("epoll_create1");
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLET;
    if (::epoll_ctl(arrival_fd_, EPOLL_CTL_ADD, slave_, &watch) != 0) throw_errno("epoll_ctl");

    thread_ = std::thread([this] { run(); });
    guard.armed = false;
}

TesterSim::~TesterSim() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    close_fd(master_);
    close_fd(slave_);
    close_fd(wake_fd_);
    close_fd(arrival_fd_);
}

void TesterSim::wake() const noexcept {
    const std::uint64_t one = 1;
    // A full counter still wakes the thread, so a failed write loses nothing.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

Behaviour TesterSim::behaviour() const {
    std::lock_guard lk(mu_);
    return behaviour_;
}

void TesterSim::set_behaviour(Behaviour behaviour) {
    {
        std::lock_guard lk(mu_);
        behaviour_ = std::move(behaviour);
    }
    wake();
}

void TesterSim::modify_behaviour(const std::function<void(Behaviour&)>& change) {
    {
        std::lock_guard lk(mu_);
        change(behaviour_);
    }
    wake();
}

std::vector<Frame> TesterSim::received() const {
    std::lock_guard lk(mu_);
    return received_;
}

bool TesterSim::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

void TesterSim::clear_received() {
    std::lock_guard lk(mu_);
    received_.clear();
}

std::size_t TesterSim::frame_errors() const {
    std::lock_guard lk(mu_);
    return frame_errors_;
}

void TesterSim::send_frame(const Frame& frame) { send_raw(kx71r::encode_frame(frame)); }

void TesterSim::send_raw(Bytes bytes) {
    {
        std::lock_guard lk(mu_);
        if (hung_up_ || stop_) return;
        inbox_.push_back(std::move(bytes));
    }
    wake();
}

void TesterSim::send_insert() { send_frame(Frame{Endpoint::OnInsert, {}, AckKind::NoAck}); }
void TesterSim::send_remove() { send_frame(Frame{Endpoint::OnRemove, {}, AckKind::NoAck}); }
void TesterSim::send_calib_done() { send_frame(Frame{Endpoint::OnCalibDone, {}, AckKind::NoAck}); }

std::size_t TesterSim::flood(const Flood& f) {
    std::lock_guard call(flood_call_);
    std::unique_lock lk(mu_);
    if (hung_up_ || stop_ || f.count == 0) return 0;
    flood_ = FloodJob{};
    flood_.frame = kx71r::encode_frame(f.frame);
    flood_.count = f.count;
    flood_.deadline = Clock::now() + f.duration;
    flood_.active = true;
    lk.unlock();
    wake();
    lk.lock();
    cv_.wait(lk, [&] { return flood_.done; });
    return flood_.committed;
}

void TesterSim::stall_input(bool stalled) {
    std::lock_guard lk(mu_);
    if (slave_ < 0) return;
    // Output stopped on the pty's slave side is a port that takes nothing:
    // a write on it accepts no byte and never polls writable.
    (void)::tcflow(slave_, stalled ? TCOOFF : TCOON);
}

void TesterSim::hang_up() {
    std::unique_lock lk(mu_);
    if (hung_up_ || stop_) return;
    hang_up_requested_ = true;
    lk.unlock();
    wake();
    lk.lock();
    cv_.wait(lk, [&] { return hung_up_ || stop_; });
}

bool TesterSim::hung_up() const {
    std::lock_guard lk(mu_);
    return hung_up_;
}

// The thread's private state. Only run() and its helpers touch it, so it
// needs no lock; everything shared with the callers lives in TesterSim under mu_.
struct TesterSim::Io {
    struct Chunk {
        Bytes bytes;
        std::size_t written = 0;
        std::size_t flood_frame_len = 0;  // 0: not flood output
    };

    explicit Io(TesterSim& s) : sim(s) {}

    TesterSim& sim;
    Bytes rx;
    // Replies waiting for their time; equal times keep insertion order, so a
    // result never overtakes its confirmation.
    std::multimap<Clock::time_point, Bytes> scheduled;
    std::deque<Chunk> out;
    bool flood_chunk_queued = false;
    Clock::time_point eio_until{};
    // Output waits: for the host to read (room), for the last write to reach
    // the line discipline (arrival), or for the pty to take bytes at all
    // (blocked, when a write found no room: only output larger than
    // LINE_ROOM can get there).
    bool waiting_for_room = false;
    std::optional<Clock::time_point> awaiting_arrival_since;
    bool write_blocked = false;
    std::vector<std::string> logs;

    void log(std::string line) {
        if (sim.log_) logs.push_back(std::move(line));
    }
    // Called with no lock held.
    void flush_logs() {
        for (const auto& l : logs) sim.log_(l);
        logs.clear();
    }

    void do_hang_up(std::unique_lock<std::mutex>& lk) {
        close_fd(sim.master_);
        close_fd(sim.slave_);
        out.clear();
        scheduled.clear();
        flood_chunk_queued = false;
        waiting_for_room = false;
        awaiting_arrival_since.reset();
        write_blocked = false;
        sim.hung_up_ = true;
        sim.hang_up_requested_ = false;
        if (sim.flood_.active) {
            sim.flood_.active = false;
            sim.flood_.done = true;
        }
        sim.inbox_.clear();
        lk.unlock();
        sim.cv_.notify_all();
        lk.lock();
        log("hung up");
    }

    // Reads what the host wrote and answers it.
    void read_master() {
        std::array<std::uint8_t, READ_BYTES> buf{};
        // Drain a bounded amount per turn so writes and timers still get their go.
        for (int turn = 0; turn < 16 && sim.master_ >= 0; ++turn) {
            const ssize_t n = ::read(sim.master_, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EIO) eio_until = Clock::now() + EIO_BACKOFF;
                return;
            }
            if (n == 0) return;
            rx.insert(rx.end(), buf.begin(), buf.begin() + n);
            handle_items(kx71r::parse_frames(rx));
        }
    }

    void handle_items(std::vector<kx71r::ParsedItem> items) {
        for (auto& item : items) {
            if (sim.master_ < 0) return;  // hung up by an earlier frame of this read
            if (const auto* err = std::get_if<kx71r::FrameError>(&item)) {
                {
                    std::lock_guard lk(sim.mu_);
                    ++sim.frame_errors_;
                }
                log("rx error: " + err->message());
                continue;
            }
            handle_frame(std::get<Frame>(std::move(item)));
        }
    }

    void handle_frame(Frame frame) {
        log("rx " + frame_text(frame));
        Behaviour b;
        bool hang = false;
        {
            std::unique_lock lk(sim.mu_);
            sim.received_.push_back(frame);
            b = sim.behaviour_;
            if (frame.ack == AckKind::AckRequest && b.hang_up_on == frame.endpoint) {
                sim.behaviour_.hang_up_on.reset();
                hang = true;
                log("hanging up on this request");
                do_hang_up(lk);
            }
        }
        sim.cv_.notify_all();
        if (hang || frame.ack != AckKind::AckRequest) return;
        if (b.silent) {
            log("silent: no answer");
            return;
        }
        Answer a = answer(frame, b);
        const auto confirm_at = Clock::now() + b.late;
        scheduled.emplace(confirm_at, std::move(a.confirmation));
        if (a.result) {
            Bytes bytes;
            if (b.garbage) bytes.assign(std::begin(GARBAGE), std::end(GARBAGE));
            const Bytes frame_bytes = encode(*a.result, b.bad_crc);
            bytes.insert(bytes.end(), frame_bytes.begin(), frame_bytes.end());
            scheduled.emplace(confirm_at + b.result_delay, std::move(bytes));
        }
    }

    void release_due(Clock::time_point now) {
        while (!scheduled.empty() && scheduled.begin()->first <= now) {
            auto node = scheduled.extract(scheduled.begin());
            log("tx " + kx71r::hex_bytes(node.mapped()));
            out.push_back(Chunk{std::move(node.mapped())});
        }
    }

    // Called with mu_ held.
    void feed_flood(Clock::time_point now) {
        auto& job = sim.flood_;
        if (!job.active) return;
        if (now >= job.deadline) {
            // Cut the batch under way after the frame being written, so the
            // host never sees half a frame, and count every frame that started.
            for (auto it = out.begin(); it != out.end();) {
                if (it->flood_frame_len == 0) {
                    ++it;
                    continue;
                }
                const std::size_t len = it->flood_frame_len;
                const std::size_t started = (it->written + len - 1) / len;
                job.committed += started;
                if (started == 0) {
                    it = out.erase(it);
                } else {
                    it->bytes.resize(started * len);
                    it->flood_frame_len = 0;  // already counted
                    ++it;
                }
            }
            flood_chunk_queued = false;
            finish_flood();
            return;
        }
        if (flood_chunk_queued) return;
        if (job.generated >= job.count) {
            finish_flood();
            return;
        }
        const std::size_t len = job.frame.size();
        const std::size_t k = std::min(job.count - job.generated, std::max<std::size_t>(1, FLOOD_BATCH_BYTES / len));
        Chunk c;
        c.bytes.reserve(k * len);
        for (std::size_t i = 0; i < k; ++i) c.bytes.insert(c.bytes.end(), job.frame.begin(), job.frame.end());
        c.flood_frame_len = len;
        job.generated += k;
        out.push_back(std::move(c));
        flood_chunk_queued = true;
    }

    void finish_flood() {
        sim.flood_.active = false;
        sim.flood_.done = true;
        log(fmt::format("flood: {} frames", sim.flood_.committed));
        flood_done_notify = true;
    }
    bool flood_done_notify = false;

    // What the host has not read yet, or 0 when the pty cannot say.
    std::size_t unread() const {
        int n = 0;
        if (sim.slave_ < 0 || ::ioctl(sim.slave_, FIONREAD, &n) != 0 || n < 0) return 0;
        return static_cast<std::size_t>(n);
    }

    // Forgets arrivals already signalled, so that the next one seen is that
    // of a write still to come.
    void clear_arrivals() const {
        epoll_event ev{};
        while (::epoll_wait(sim.arrival_fd_, &ev, 1, 0) > 0) {
        }
    }

    // Writes queued output in whole chunks (each a whole frame, a reply's
    // frames, a flood batch or the bytes of one send_raw), as much as fits
    // in LINE_ROOM, once the previous write has landed. A chunk larger than
    // LINE_ROOM goes alone once the host has read everything.
    void write_out() {
        while (!out.empty() && sim.master_ >= 0) {
            if (awaiting_arrival_since || write_blocked) return;
            const std::size_t waiting = unread();
            const std::size_t room = waiting < LINE_ROOM ? LINE_ROOM - waiting : 0;
            std::array<iovec, MAX_IOV> iov{};
            int cnt = 0;
            std::size_t total = 0;
            for (auto it = out.begin(); it != out.end() && cnt < MAX_IOV; ++it) {
                const std::size_t left = it->bytes.size() - it->written;
                // A chunk already begun is finished first, whatever its size.
                const bool fits = total + left <= room || it->written > 0 || (cnt == 0 && waiting == 0);
                if (!fits) break;
                iov[static_cast<std::size_t>(cnt++)] = iovec{it->bytes.data() + it->written, left};
                total += left;
                if (total >= room) break;
            }
            waiting_for_room = cnt == 0;
            if (cnt == 0) return;
            clear_arrivals();
            const ssize_t n = ::writev(sim.master_, iov.data(), cnt);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) {
                    log(fmt::format("write failed: {}", std::generic_category().message(errno)));
                    if (out.front().flood_frame_len != 0) flood_chunk_queued = false;
                    out.pop_front();
                    continue;
                }
                write_blocked = true;
                return;
            }
            awaiting_arrival_since = Clock::now();
            auto left = static_cast<std::size_t>(n);
            if (left < total) log(fmt::format("write cut short: {} of {} bytes", left, total));
            while (left > 0 || (!out.empty() && out.front().written == out.front().bytes.size())) {
                Chunk& c = out.front();
                const std::size_t take = std::min(left, c.bytes.size() - c.written);
                c.written += take;
                left -= take;
                if (c.written < c.bytes.size()) break;
                if (c.flood_frame_len != 0) {
                    std::lock_guard lk(sim.mu_);
                    sim.flood_.committed += c.bytes.size() / c.flood_frame_len;
                    flood_chunk_queued = false;
                }
                out.pop_front();
            }
        }
    }

    int poll_timeout_ms(Clock::time_point now) {
        Clock::time_point until = Clock::time_point::max();
        if (!scheduled.empty()) until = scheduled.begin()->first;
        {
            std::lock_guard lk(sim.mu_);
            if (sim.flood_.active) {
                // A finished batch needs the next one now: no fd event would say so.
                if (!flood_chunk_queued) return 0;
                until = std::min(until, sim.flood_.deadline);
            }
        }
        if (eio_until > now) until = std::min(until, eio_until);
        if (!out.empty() && waiting_for_room) until = std::min(until, now + ROOM_RECHECK);
        if (awaiting_arrival_since) until = std::min(until, *awaiting_arrival_since + PUSH_WAIT_LIMIT);
        if (until == Clock::time_point::max()) return -1;
        if (until <= now) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        return static_cast<int>(std::min<long long>(ms, INT_MAX));
    }

    void loop() {
        for (;;) {
            const auto now = Clock::now();
            std::array<pollfd, 3> fds{};
            fds[0] = pollfd{sim.wake_fd_, POLLIN, 0};
            fds[1] = pollfd{sim.arrival_fd_, POLLIN, 0};
            nfds_t nfds = 2;
            const bool master_usable = sim.master_ >= 0 && eio_until <= now;
            if (master_usable) {
                const short ev = static_cast<short>(POLLIN | (write_blocked ? POLLOUT : 0));
                fds[2] = pollfd{sim.master_, ev, 0};
                nfds = 3;
            }
            const int rc = ::poll(fds.data(), nfds, poll_timeout_ms(now));
            if (rc < 0 && errno != EINTR) {
                log(fmt::format("poll failed: {}", std::generic_category().message(errno)));
                eio_until = Clock::now() + EIO_BACKOFF;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t v = 0;
                [[maybe_unused]] const auto n = ::read(sim.wake_fd_, &v, sizeof v);
            }
            if (fds[1].revents & POLLIN) {
                clear_arrivals();
                awaiting_arrival_since.reset();
            } else if (awaiting_arrival_since && Clock::now() - *awaiting_arrival_since >= PUSH_WAIT_LIMIT) {
                awaiting_arrival_since.reset();
            }

            {
                std::unique_lock lk(sim.mu_);
                if (sim.stop_) {
                    if (sim.flood_.active) finish_flood();
                    lk.unlock();
                    sim.cv_.notify_all();
                    flush_logs();
                    return;
                }
                if (sim.hang_up_requested_ && sim.master_ >= 0) do_hang_up(lk);
                if (sim.master_ >= 0) {
                    for (auto& bytes : sim.inbox_) {
                        log("tx " + kx71r::hex_bytes(bytes));
                        out.push_back(Chunk{std::move(bytes)});
                    }
                }
                sim.inbox_.clear();
            }

            if (nfds == 3 && sim.master_ >= 0) {
                if (fds[2].revents & POLLOUT) write_blocked = false;
                if (fds[2].revents & POLLIN) {
                    read_master();
                } else if (fds[2].revents & (POLLHUP | POLLERR)) {
                    eio_until = Clock::now() + EIO_BACKOFF;
                }
            }

            const auto later = Clock::now();
            if (sim.master_ >= 0) release_due(later);
            write_out();
            {
                std::lock_guard lk(sim.mu_);
                feed_flood(later);
            }
            write_out();
            if (flood_done_notify) {
                flood_done_notify = false;
                sim.cv_.notify_all();
            }
            flush_logs();
        }
    }
};

void TesterSim::run() noexcept {
    Io io{*this};
    try {
        io.loop();
    } catch (const std::exception& e) {
        // Out of memory is the only way here; leave the sim hung up so that
        // waiting callers return instead of hanging.
        std::unique_lock lk(mu_);
        hung_up_ = true;
        flood_.done = true;
        lk.unlock();
        cv_.notify_all();
        if (log_) log_(std::string("sim thread failed: ") + e.what());
    }
}

}  // namespace tester_sim
