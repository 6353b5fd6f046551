// The device session against the simulated tester: open and handshake,
// request/confirmation, busy and time-outs, hang-up, close from anywhere.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "device_shared.hpp"
#include "kx71r/testing/child_process.hpp"
#include "kx71r/testing/process_pauser.hpp"
#include "kx71r/testing/temp_dir.hpp"
#include "session_fixture.hpp"

namespace kx71r::testing {
namespace {

using tester_sim::Behaviour;
using tester_sim::IdReply;
using tester_sim::TesterSim;

bool is_sent(const LinkEvent& e, Endpoint ep) {
    return e.is<LinkEvent::RawFrame>() && !e.as<LinkEvent::RawFrame>().rx &&
           e.as<LinkEvent::RawFrame>().frame.endpoint == ep.byte();
}

std::size_t frames_on(const TesterSim& sim, Endpoint ep) {
    std::size_t n = 0;
    for (const auto& f : sim.received()) if (f.endpoint == ep.byte()) ++n;
    return n;
}

TEST(DeviceOpen, HandshakeVariants) {
    struct Case {
        IdReply reply;
        const char* error;  // nullptr: opens
    };
    const Case cases[] = {
        {IdReply::Echo, nullptr},
        {IdReply::ShortVersion, "unexpected reply to Id: missing version bytes"},
        {IdReply::NoEcho, "unexpected reply to Id: missing KX71R echo"},
        {IdReply::WrongEcho, "unexpected reply to Id: missing KX71R echo"},
    };
    for (const auto& c : cases) {
        Behaviour b;
        b.version = {1, 3, 7};
        b.id_reply = c.reply;
        TesterSim sim(b);
        RecordingSink rec;
        auto device = Device::open(sim.path(), rec.sink());
        if (c.error == nullptr) {
            ASSERT_TRUE(device) << device.error().message();
            EXPECT_EQ(device.value().version(), (FirmwareVersion{1, 3, 7}));
            EXPECT_EQ(device.value().port(), sim.path());
            EXPECT_EQ(frames_on(sim, Endpoint::Id), 1u);
            device.value().close();
        } else {
            ASSERT_FALSE(device);
            EXPECT_EQ(device.error().message(), c.error);
            EXPECT_EQ(frames_on(sim, Endpoint::Id), 3u) << "three handshakes before giving up";
        }
    }
}

TEST(DeviceOpen, SinkSeesTheHandshakeBeforeOpenReturns) {
    TesterSim sim;
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    // The ack event follows the received frame on the reader thread; give it a moment.
    ASSERT_TRUE(rec.wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Device>(); }));
    // The sent frame (opening thread) and the reply (reader thread) are not
    // ordered against each other; the reply's own events are.
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 3u);
    std::optional<std::size_t> tx_at, rx_at, ack_at;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].is<LinkEvent::RawFrame>()) {
            (events[i].as<LinkEvent::RawFrame>().rx ? rx_at : tx_at) = i;
        } else if (events[i].is<LinkEvent::Device>()) {
            ack_at = i;
        }
    }
    ASSERT_TRUE(tx_at && rx_at && ack_at);
    EXPECT_EQ(events[*tx_at].as<LinkEvent::RawFrame>().frame,
              (Frame{Endpoint::Id, Bytes(ID_PAYLOAD.begin(), ID_PAYLOAD.end()), AckKind::AckRequest}));
    EXPECT_EQ(events[*rx_at].as<LinkEvent::RawFrame>().frame.ack, AckKind::AckConfirmation);
    EXPECT_LT(*rx_at, *ack_at);
    EXPECT_EQ(events[*ack_at].as<LinkEvent::Device>().event, (DeviceEvent{DeviceEvent::Ack{Endpoint::Id}}));
    device.close();
}

TEST(DeviceOpen, SilentPortCostsThreeWaitsThenFreesThePort) {
    Behaviour silent;
    silent.silent = true;
    TesterSim sim(silent);
    RecordingSink rec;
    const auto start = std::chrono::steady_clock::now();
    auto device = Device::open(sim.path(), rec.sink());
    const auto took = elapsed_since(start);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), "no acknowledge for Id within timeout (device busy? send IDLE)");
    EXPECT_EQ(frames_on(sim, Endpoint::Id), 3u);
    EXPECT_GE(took, 3 * REPLY_TIMEOUT - 50ms);

    sim.set_behaviour(Behaviour{});
    auto again = Device::open(sim.path(), rec.sink());
    ASSERT_TRUE(again) << "the port must be free after a failed open: " << again.error().message();
    again.value().close();
}

// What the tester sends as the port opens belongs to the new session: an
// insert already waiting in the port's input when it is opened reaches the sink.
TEST(DeviceOpen, BytesWaitingAtOpenAreKept) {
    TesterSim sim;
    sim.send_insert();
    {
        // Wait until the frame is in the port's input queue, where a flush at
        // open would drop it (the sim holds the port open, so it stays queued).
        const int fd = ::open(sim.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        pollfd in{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&in, 1, 5000), 1);
        ::close(fd);
    }
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    EXPECT_TRUE(rec.wait_for([](const LinkEvent& e) {
        return e.is<LinkEvent::Device>() && e.as<LinkEvent::Device>().event.is<DeviceEvent::Insert>();
    }));
    device.close();
}

// A real refusal by the system: a port file that only root may open, opened
// by a child that drops to an unprivileged user (the tests may run as root,
// which no file mode refuses).
TEST(DeviceOpen, RefusedPortIsPermissionDenied) {
    const TempDir dir("kx71r-refused");
    const std::string path = (dir.path() / "ttyACM0").string();
    const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const bool root = ::geteuid() == 0;
    if (!root) {
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);  // refuses its owner too
    }

    ChildOptions options;
    options.as_nobody = root;
    options.output_pipe = true;
    auto child = ChildProcess::start_function(
        [&path] {
            auto device = Device::open(path, nullptr);
            std::string text = "opened";
            if (!device) {
                text = device.error().is<DeviceError::PermissionDenied>() ? "" : "not PermissionDenied: ";
                text += device.error().message();
            }
            const bool written = ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            return written ? 0 : 3;
        },
        options);
    const std::string text = child.read_output();
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(text, "permission denied opening " + path +
                        " (Linux: install the KX71R udev rule or add your user to the dialout group)");
}

TEST(DeviceOpen, PortErrors) {
    auto not_tty = Device::open("/dev/null", nullptr);
    ASSERT_FALSE(not_tty);
    EXPECT_EQ(not_tty.error().message(), "serial port error: not a terminal device");

    auto missing = Device::open("/dev/kx71r-does-not-exist", nullptr);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<DeviceError::Serial>());
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

    TesterSim sim;
    auto first = open_ok(sim.path(), nullptr);
    auto second = Device::open(sim.path(), nullptr);
    ASSERT_FALSE(second) << "a port is opened without sharing";
    EXPECT_EQ(second.error().message(), "serial port error: the port is in use by another program");
    first.close();
}

TEST(DeviceRequest, ConfirmationEndsTheRequestAndCarriesItsData) {
    TesterSim sim;
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    auto reply = device.request(Endpoint::Id, ID_PAYLOAD);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply.value(), (Bytes{'K', 'X', '7', '1', 'R', 1, 2, 0}));
    auto ping = device.identify();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping.value().to_string(), "V1.2.0");
    device.close();
}

// The tester answers at once, often before the requesting thread has handed
// its sent frame over; the reply must still come after it. The sink holds the
// sent frame back until the reply has been handed over too, or for a second,
// whichever comes first: a link that hands over the reply early fails.
TEST(DeviceRequest, TheReplyNeverReachesTheSinkBeforeItsRequest) {
    TesterSim sim;
    struct Order {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> seen;
        bool rx_seen = false;
    };
    auto order = std::make_shared<Order>();
    auto sink = std::make_shared<const std::function<void(LinkEvent)>>([order](LinkEvent e) {
        if (!e.is<LinkEvent::RawFrame>() || e.as<LinkEvent::RawFrame>().frame.endpoint != Endpoint(Endpoint::Idle).byte()) {
            return;
        }
        std::unique_lock lock(order->mu);
        if (e.as<LinkEvent::RawFrame>().rx) {
            order->seen.push_back("rx");
            order->rx_seen = true;
            order->cv.notify_all();
        } else {
            order->cv.wait_for(lock, 1s, [&] { return order->rx_seen; });
            order->seen.push_back("tx");
        }
    });
    auto device = open_ok(sim.path(), sink);
    ASSERT_TRUE(device.idle());
    {
        std::lock_guard lock(order->mu);
        EXPECT_EQ(order->seen, (std::vector<std::string>{"tx", "rx"}));
    }
    device.close();
}

TEST(DeviceRequest, BusyNamesThePendingEndpoint) {
    TesterSim sim;
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    // The scan's requester is held in the sink with its sent frame: pending,
    // with its reply time not yet running, for as long as the test needs.
    std::promise<void> held;
    std::promise<void> release;
    auto is_held = held.get_future();
    auto released = release.get_future().share();
    rec.set_hook([&](const LinkEvent& e) {
        if (!is_sent(e, Endpoint::MesStatic)) return;
        held.set_value();
        released.wait();
    });

    std::atomic<bool> first_ok{false};
    std::thread first([&] { first_ok = device.mes_static().ok(); });
    is_held.wait();
    auto second = device.idle();
    release.set_value();
    first.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another request (MesStatic) is still pending");
    EXPECT_TRUE(first_ok) << "the confirmation that came meanwhile still ends the first request";
    // The sim takes frames in order: one sent by the refused request would be there before this one.
    EXPECT_TRUE(device.buz_ok());
    EXPECT_EQ(frames_on(sim, Endpoint::Idle), 0u) << "a refused request sends nothing";
    device.close();
}

TEST(DeviceRequest, NoAckAfterTheReplyTimeoutAndLateConfirmationOnlyGivesEvents) {
    TesterSim sim;
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    Behaviour silent;
    silent.silent = true;
    sim.set_behaviour(silent);

    const auto start = std::chrono::steady_clock::now();
    auto result = device.mes_static();
    const auto took = elapsed_since(start);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no acknowledge for MesStatic within timeout (device busy? send IDLE)");
    EXPECT_GE(took, REPLY_TIMEOUT - 10ms);

    // The confirmation comes after the request gave up: only events.
    sim.send_frame(Frame{Endpoint::MesStatic, {}, AckKind::AckConfirmation});
    EXPECT_TRUE(rec.wait_for([](const LinkEvent& e) {
        return e.is<LinkEvent::Device>() &&
               e.as<LinkEvent::Device>().event == DeviceEvent{DeviceEvent::Ack{Endpoint::MesStatic}};
    }));
    // The slot is free again: the next request goes out and is answered.
    sim.set_behaviour(Behaviour{});
    EXPECT_TRUE(device.idle());
    device.close();
}

TEST(DeviceRequest, OnlyAConfirmationOnThePendingEndpointEndsIt) {
    TesterSim sim;
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    Behaviour wrong;
    wrong.wrong_endpoint = true;
    sim.set_behaviour(wrong);
    auto on_other = device.buz_ok();
    ASSERT_FALSE(on_other);
    EXPECT_TRUE(on_other.error().is<DeviceError::NoAck>());

    // A NO_ACK and an ACK_REQUEST frame on the pending endpoint don't end it
    // either. They are sent while the requester hands over its sent frame;
    // the reader holds them until then, so they arrive while it waits.
    Behaviour silent;
    silent.silent = true;
    sim.set_behaviour(silent);
    rec.set_hook([&](const LinkEvent& e) {
        if (!is_sent(e, Endpoint::BuzEr)) return;
        sim.send_frame(Frame{Endpoint::BuzEr, {}, AckKind::NoAck});
        sim.send_frame(Frame{Endpoint::BuzEr, {}, AckKind::AckRequest});
    });
    auto result = device.buz_err();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DeviceError::NoAck>());
    EXPECT_TRUE(rec.wait_for([](const LinkEvent& r) {
        return r.is<LinkEvent::RawFrame>() && r.as<LinkEvent::RawFrame>().rx &&
               r.as<LinkEvent::RawFrame>().frame == Frame{Endpoint::BuzEr, {}, AckKind::AckRequest};
    }));
    device.close();
}

TEST(DeviceRequest, GarbageAndBadCrcReachTheSinkAsErrors) {
    TesterSim sim;
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    Behaviour b;
    b.garbage = true;
    sim.set_behaviour(b);
    EXPECT_TRUE(device.idle()) << "garbage in front of a confirmation is dropped silently";
    EXPECT_EQ(rec.count<LinkEvent::Error>(), 0u);

    b.garbage = false;
    b.bad_crc = true;
    sim.set_behaviour(b);
    auto result = device.idle();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DeviceError::NoAck>());
    ASSERT_TRUE(rec.wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Error>(); }));
    for (const auto& e : rec.events()) {
        if (e.is<LinkEvent::Error>()) {
            EXPECT_EQ(e.as<LinkEvent::Error>().text.rfind("CRC mismatch (expected 0x", 0), 0u);
        }
    }
    device.close();
}

// What a write cut off on the tester's side, or a frame cut when the port
// opened, leaves on the line: a start byte, perhaps with a length that claims
// up to 1,024 bytes more. The next confirmation still ends its request, and a
// start that had to be given up is reported as the cut frame it is, never as
// anything else. (How many reports come depends on whether a quiet gap fell
// before the first request: a lone start byte followed at once by the
// confirmation is only a bad length.)
TEST(DeviceRequest, AStrayFrameStartDoesNotHoldBackTheNextConfirmation) {
    const Bytes long_result = encode_frame(
        Frame{Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()), AckKind::NoAck});
    const Bytes tails[] = {
        {0x55, 0x04, 0x00},  // claims the largest frame
        {0x55, 0x03, 0xFF},
        {0x55, 0x00, 0x10},
        {0x55},
        {0x55, 0x00},
        {0x55, 0x04, 0x00, 0x55, 0x03, 0xFF},
        Bytes(long_result.begin(), long_result.begin() + 12),  // a frame cut short
    };
    for (const auto& tail : tails) {
        SCOPED_TRACE(hex_bytes(tail));
        TesterSim sim;
        RecordingSink rec;
        auto device = open_ok(sim.path(), rec.sink());
        sim.send_raw(tail);
        for (int i = 0; i < 3; ++i) {
            auto result = device.idle();
            ASSERT_TRUE(result) << "request " << i << ": " << result.error().message();
        }
        auto ping = device.identify();
        ASSERT_TRUE(ping) << ping.error().message();
        device.close();
        std::size_t starts = 0;
        for (auto b : tail) starts += b == FRAME_START;
        std::size_t reports = 0;
        for (const auto& e : rec.events()) {
            if (!e.is<LinkEvent::Error>()) continue;
            ++reports;
            EXPECT_TRUE(e.as<LinkEvent::Error>().text.starts_with("incomplete frame ("))
                << e.as<LinkEvent::Error>().text;
        }
        EXPECT_LE(reports, starts);
        if (tail.size() >= 3) {
            EXPECT_GE(reports, 1u) << "a start that held the confirmation back is reported";
        }
    }
}

// A tester that stops taking bytes: the write runs into its time-out, the
// request answers with the I/O error, no sent frame is reported for it, and
// the pending slot is free again for the next request.
TEST(DeviceRequest, FailedWriteAnswersAnIoErrorAndFreesTheSlot) {
    TesterSim sim;
    RecordingSink rec;
    auto device = open_ok(sim.path(), rec.sink());
    sim.stall_input(true);
    auto result = device.mes_static();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "I/O error: write timed out");
    for (const auto& e : rec.events()) {
        if (e.is<LinkEvent::RawFrame>()) {
            EXPECT_NE(e.as<LinkEvent::RawFrame>().frame.endpoint, Endpoint::MesStatic) << "nothing was sent";
        }
    }

    sim.stall_input(false);
    auto next = device.idle();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(frames_on(sim, Endpoint::MesStatic), 0u);
    EXPECT_EQ(frames_on(sim, Endpoint::Idle), 1u);
    device.close();
}

// A thread in a timed wait that the process's stop and continue restarted
// is still in that wait: the probe the tests below wait with must say so.
TEST(TimedWaitProbe, SeesAWaitThatAStopAndContinueRestarted) {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    std::atomic<pid_t> waiter{0};
    std::thread thread([&] {
        waiter = ::gettid();
        std::unique_lock lock(mutex);
        wake.wait_for(lock, 600s, [&] { return woken; });
    });
    while (waiter == 0) std::this_thread::yield();
    const auto never = [] { return false; };
    ASSERT_TRUE(wait_until_in_timed_wait(waiter, never));
    {
        const ProcessPauser pauser(5ms, 15ms);
        while (pauser.stops() < 3) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(wait_until_in_timed_wait(waiter, never, 10000ms));
    {
        std::lock_guard lock(mutex);
        woken = true;
    }
    wake.notify_all();
    thread.join();
}

// A static-scan request on its own thread, to be ended from the test while
// it waits for a silent tester.
struct WaitingRequest {
    std::atomic<pid_t> requester{0};
    std::atomic<bool> done{false};
    // Read once the thread has ended.
    std::chrono::steady_clock::time_point start;
    std::optional<DeviceError> error;
    std::chrono::milliseconds took{};
    std::thread thread;

    explicit WaitingRequest(const Device& device)
        : thread([this, &device] {
              start = std::chrono::steady_clock::now();
              requester = ::gettid();
              auto r = device.mes_static();
              took = elapsed_since(start);
              if (!r) error = r.error();
              done = true;
          }) {}

    // True once the sink has the sent frame and the request sleeps in its
    // one timed wait after it, the wait for its reply; false when the
    // request ended before the test saw it wait.
    bool waits(const RecordingSink& rec) const {
        return rec.wait_for([](const LinkEvent& e) { return is_sent(e, Endpoint::MesStatic); }, 60000ms) &&
               wait_until_in_timed_wait(requester, [this] { return done.load(); });
    }

    bool ended_not_connected() const { return error && error->message() == "device is not connected"; }
};

// A round that the machine held up until the request's deadline had passed
// proves nothing about what ends a wait before it: it is played again, this
// many times at most.
constexpr int MAX_ROUNDS = 50;

// One round of a test below: a silent tester and a static-scan request,
// and whether the test saw the request wait for its reply.
struct SilentRound {
    TesterSim sim;
    RecordingSink rec;
    Device device;
    std::optional<WaitingRequest> waiting_request;
    bool waiting = false;

    SilentRound() : device(open_ok(sim.path(), rec.sink())) {
        Behaviour silent;
        silent.silent = true;
        sim.set_behaviour(silent);
        waiting = waiting_request.emplace(device).waits(rec);
    }
};

TEST(DeviceRequest, HangUpDuringAWaitEndsItAtOnceWithOneDisconnect) {
    for (int round = 1;; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SilentRound r;
        auto& [sim, rec, device, waiting_request, waiting] = r;
        WaitingRequest& request = *waiting_request;
        // Unplugged once the request waits.
        sim.hang_up();
        request.thread.join();
        const auto is_disconnect = [](const LinkEvent& e) { return e.is<LinkEvent::Disconnected>(); };
        ASSERT_TRUE(rec.wait_for(is_disconnect, 60000ms));
        // Woken by the reader, not by its deadline: only the clock tells them
        // apart, and the bound is the deadline itself.
        const bool as_promised = waiting && request.ended_not_connected() && request.took < REPLY_TIMEOUT;
        if (!as_promised && round < MAX_ROUNDS && *rec.first_time(is_disconnect) >= request.start + REPLY_TIMEOUT) {
            device.close();
            continue;  // the reader saw the hang-up only after the deadline could have ended the request
        }
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(request.error);
        EXPECT_EQ(request.error->message(), "device is not connected");
        EXPECT_LT(request.took, REPLY_TIMEOUT);

        const auto before = sim.received().size();
        auto after = device.idle();
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().message(), "device is not connected");
        EXPECT_EQ(sim.received().size(), before);
        device.close();  // the reader has ended: nothing more can reach the sink
        EXPECT_EQ(rec.count<LinkEvent::Disconnected>(), 1u);
        break;
    }
}

TEST(DeviceClose, WhileARequestWaitsItEndsAtTheDeadline) {
    for (int round = 1;; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A close before the request waits ends it at once, rightly: close only
        // once it waits.
        SilentRound r;
        auto& [sim, rec, device, waiting_request, waiting] = r;
        WaitingRequest& request = *waiting_request;
        device.close();
        const auto closed = std::chrono::steady_clock::now();
        device.close();  // a second close is harmless
        request.thread.join();
        const bool as_promised = waiting && request.ended_not_connected() && request.took >= REPLY_TIMEOUT - 10ms;
        if (!as_promised && round < MAX_ROUNDS && closed >= request.start + REPLY_TIMEOUT) {
            continue;  // closed only once the deadline could have ended the request
        }
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(request.error);
        EXPECT_EQ(request.error->message(), "device is not connected");
        EXPECT_GE(request.took, REPLY_TIMEOUT - 10ms);
        break;
    }
}

TEST(DeviceClose, FromInsideTheSinkOnTheReaderThread) {
    TesterSim sim;
    RecordingSink rec;
    // What the hook touches lives with the hook: a reader detached by the
    // close may still be leaving the hook when the test ends.
    struct InSink {
        // The insert reaches the reader through the pseudo-terminal, an order
        // TSan cannot see: the lock shows it that the handle was stored first.
        std::mutex handle_lock;
        std::optional<Device> device;
        std::promise<void> closed;
    };
    auto in_sink = std::make_shared<InSink>();
    auto closed = in_sink->closed.get_future();
    rec.set_hook([in_sink](const LinkEvent& e) {
        if (e.is<LinkEvent::Device>() && e.as<LinkEvent::Device>().event.is<DeviceEvent::Insert>()) {
            {
                std::lock_guard lock(in_sink->handle_lock);
                in_sink->device->close();
            }
            in_sink->closed.set_value();
        }
    });
    Device* device = nullptr;
    {
        std::lock_guard lock(in_sink->handle_lock);
        device = &in_sink->device.emplace(open_ok(sim.path(), rec.sink()));
    }
    sim.send_insert();
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready) << "close from the sink returns without waiting";
    EXPECT_EQ(device->idle().error().message(), "device is not connected");
    device->close();
    EXPECT_EQ(rec.count<LinkEvent::Disconnected>(), 0u) << "a close is not an unplug";
    rec.set_hook({});  // the device holds the sink that holds the hook
}

TEST(DeviceClose, LastHandleDroppedWithoutCloseLetsTheReaderEndOnHangUp) {
    TesterSim sim;
    RecordingSink rec;
    { auto device = open_ok(sim.path(), rec.sink()); }  // never closed
    sim.hang_up();
    // The reader holds the last reference and releases the shared block on its
    // own thread: that must detach, not terminate the process.
    EXPECT_TRUE(rec.wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Disconnected>(); }));
}

// A reader that plays reads in order, then reports the port closed: each
// step is a chunk of bytes, or an empty one for a read time-out of silence.
class ScriptedReader final : public ByteReader {
public:
    explicit ScriptedReader(std::vector<Bytes> steps) : steps_(std::move(steps)) {}
    ReadResult read(std::span<std::uint8_t> into) override {
        if (next_ == steps_.size()) return ReadResult::closed("end of script");
        const Bytes& step = steps_[next_++];
        if (step.empty()) return ReadResult::timed_out();
        std::copy(step.begin(), step.end(), into.begin());
        return ReadResult::data(step.size());
    }

private:
    std::vector<Bytes> steps_;
    std::size_t next_ = 0;
};

// Two confirmations arriving before the requester runs: the later one wins.
// Driven through reader_loop with a scripted reader so nothing races.
TEST(DeviceReader, SecondConfirmationReplacesAnUnreadReply) {
    Bytes stream = encode_frame(Frame{Endpoint::Cfg, {1}, AckKind::AckConfirmation});
    const Bytes second = encode_frame(Frame{Endpoint::Cfg, {2}, AckKind::AckConfirmation});
    stream.insert(stream.end(), second.begin(), second.end());

    RecordingSink rec;
    auto shared = std::make_shared<DeviceShared>("script", rec.sink(), nullptr);
    shared->pending = PendingRequest{Endpoint::Cfg, std::nullopt};
    reader_loop(shared, std::make_unique<ScriptedReader>(std::vector<Bytes>{stream}));
    ASSERT_TRUE(shared->pending && shared->pending->reply);
    EXPECT_EQ(*shared->pending->reply, Bytes{2});
    EXPECT_TRUE(shared->closed.load());
    EXPECT_EQ(rec.count<LinkEvent::Disconnected>(), 1u);
    // Order per frame: raw frame, then the decoded event.
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(events[0].is<LinkEvent::RawFrame>());
    EXPECT_TRUE(events[1].is<LinkEvent::Device>());
    EXPECT_TRUE(events[2].is<LinkEvent::RawFrame>());
    EXPECT_TRUE(events[3].is<LinkEvent::Device>());
    EXPECT_TRUE(events[4].is<LinkEvent::Disconnected>());
}

// A read time-out of silence lets go of a held false start: it is reported as
// an incomplete frame and the frame after it is then found whole, where
// without the pause the false start's claimed bytes fail their CRC first.
TEST(DeviceReader, QuietReadTimeOutDropsAHeldFalseStart) {
    const Bytes confirmation = encode_frame(Frame{Endpoint::Idle, {}, AckKind::AckConfirmation});
    const Bytes largest = encode_frame(Frame{0x20, Bytes(MAX_FRAME_DATA, 0), AckKind::NoAck});
    const Bytes quiet_read{};  // a read time-out of silence
    struct Case {
        const char* name;
        Bytes held;
        Bytes next;
        std::string at_gap;
        std::string_view without_gap;
    };
    const Case cases[] = {
        {"claims 8 bytes, a 7-byte confirmation follows", {0x55, 0x00, 0x05}, confirmation,
         "incomplete frame (3 of 8 bytes) before a quiet gap", "CRC mismatch"},
        {"claims 1027 bytes, the largest frame follows", {0x55, 0x04, 0x00}, largest,
         "incomplete frame (3 of 1027 bytes) before a quiet gap", "CRC mismatch"},
    };
    for (const auto& c : cases) {
        for (const bool gap : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (gap ? ", with" : ", without") << " a quiet read");
            std::vector<Bytes> steps{c.held};
            if (gap) steps.push_back(quiet_read);
            for (std::size_t at = 0; at < c.next.size(); at += READ_CHUNK) {
                steps.emplace_back(c.next.begin() + static_cast<std::ptrdiff_t>(at),
                                   c.next.begin() + static_cast<std::ptrdiff_t>(std::min(at + READ_CHUNK, c.next.size())));
            }
            RecordingSink rec;
            auto shared = std::make_shared<DeviceShared>("script", rec.sink(), nullptr);
            reader_loop(shared, std::make_unique<ScriptedReader>(std::move(steps)));
            std::size_t frames = 0;
            for (const auto& e : rec.events()) {
                if (e.is<LinkEvent::RawFrame>()) {
                    ++frames;
                    EXPECT_EQ(encode_frame(e.as<LinkEvent::RawFrame>().frame), c.next);
                }
            }
            EXPECT_EQ(frames, 1u);
            std::vector<std::string> errors;
            for (const auto& e : rec.events()) {
                if (e.is<LinkEvent::Error>()) errors.push_back(e.as<LinkEvent::Error>().text);
            }
            ASSERT_EQ(errors.size(), 1u);
            if (gap) {
                EXPECT_EQ(errors[0], c.at_gap);
            } else {
                EXPECT_TRUE(errors[0].starts_with(c.without_gap)) << errors[0];
            }
        }
    }
}

// The reader over a real pseudo-terminal, with the serial layer's own read
// time-out, fed by the test itself so that it knows when each byte went out.
class PtyReader {
public:
    PtyReader() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        auto transport = open_serial_port(::ptsname(master_));
        if (!transport) {
            ADD_FAILURE() << transport.error().message();
            std::abort();
        }
        auto reader = transport.value()->try_clone_reader();
        if (!reader) {
            ADD_FAILURE() << reader.error().message();
            std::abort();
        }
        shared_ = std::make_shared<DeviceShared>("pty", rec_.sink(), std::move(transport).value());
        thread_ = std::thread([shared = shared_, r = std::move(reader).value()]() mutable {
            reader_loop(std::move(shared), std::move(r));
        });
    }
    ~PtyReader() {
        shared_->closed.store(true);
        thread_.join();
        ::close(master_);
    }
    PtyReader(const PtyReader&) = delete;
    PtyReader& operator=(const PtyReader&) = delete;

    void write(const Bytes& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    const RecordingSink& sink() const { return rec_; }

private:
    int master_ = -1;
    RecordingSink rec_;
    std::shared_ptr<DeviceShared> shared_;
    std::thread thread_;
};

bool is_received(const LinkEvent& e, Endpoint ep) {
    return e.is<LinkEvent::RawFrame>() && e.as<LinkEvent::RawFrame>().rx &&
           e.as<LinkEvent::RawFrame>().frame.endpoint == ep.byte();
}

// A frame whose bytes stop for a read time-out halfway is given up, and said
// so, as a link error: nothing else tells that a result was lost. Its rest,
// which holds no start byte, is dropped without a word, and the next frame
// comes whole. The test waits for the report rather than for a time, so a
// busy machine cannot make it pass or fail.
TEST(DeviceReader, AFrameCutByAQuietGapIsReportedAsALinkError) {
    const Bytes result =
        encode_frame(Frame{Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()), AckKind::NoAck});
    ASSERT_EQ(std::count(result.begin() + 1, result.end(), FRAME_START), 0);
    PtyReader pty;
    pty.write(Bytes(result.begin(), result.begin() + 9));
    ASSERT_TRUE(pty.sink().wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Error>(); }, 10s));
    pty.write(Bytes(result.begin() + 9, result.end()));
    pty.write(encode_frame(Frame{Endpoint::OnInsert, {}, AckKind::NoAck}));
    ASSERT_TRUE(pty.sink().wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Device>(); }, 10s));

    const auto events = pty.sink().events();
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(events[0].is<LinkEvent::Error>());
    EXPECT_EQ(events[0].as<LinkEvent::Error>().text,
              fmt::format("incomplete frame (9 of {} bytes) before a quiet gap", result.size()));
    EXPECT_TRUE(is_received(events[1], Endpoint::OnInsert));
    EXPECT_TRUE(events[2].is<LinkEvent::Device>());
}

// A pause inside a frame shorter than the read time-out is no gap: the frame
// comes whole. The pause the test makes is 10 ms, but a busy machine, or a
// stop of the whole process, can stretch it; a round in which the first write
// began a read time-out or more before the last one ended proves nothing and
// is played again.
TEST(DeviceReader, AFramePausedBrieflyHalfwayComesWhole) {
    const Bytes result =
        encode_frame(Frame{Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()), AckKind::NoAck});
    PtyReader pty;
    std::size_t played = 0;
    std::size_t counted = 0;
    for (; counted < 5 && played < 500; ++played) {
        const std::size_t before = pty.sink().events().size();
        const auto start = std::chrono::steady_clock::now();
        pty.write(Bytes(result.begin(), result.begin() + 9));
        std::this_thread::sleep_for(10ms);
        pty.write(Bytes(result.begin() + 9, result.end()));
        const auto span = std::chrono::steady_clock::now() - start;
        // The result, or the report of its cut when the pause ran long.
        ASSERT_TRUE(pty.sink().wait_until(
            [before](const std::vector<LinkEvent>& all) {
                return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](const LinkEvent& e) {
                    return e.is<LinkEvent::Device>() || e.is<LinkEvent::Error>();
                });
            },
            10s));
        const auto events = pty.sink().events();
        const std::vector<LinkEvent> round(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
        if (span >= READ_TIMEOUT) continue;
        ++counted;
        ASSERT_EQ(round.size(), 2u) << "after a pause of "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(span).count() << " us";
        ASSERT_TRUE(is_received(round[0], Endpoint::OnStaticMes));
        EXPECT_EQ(encode_frame(round[0].as<LinkEvent::RawFrame>().frame), result);
        EXPECT_TRUE(round[1].is<LinkEvent::Device>());
    }
    EXPECT_EQ(counted, 5u) << "in " << played << " rounds the machine never kept the pause under " << READ_TIMEOUT.count()
                           << " ms";
}

TEST(DeviceThreads, ReaderThreadNames) {
    struct Case {
        const char* port;
        const char* system_name;
    };
    const Case cases[] = {
        {"/dev/ttyACM0", "kx71r-ttyACM0"},
        {"/dev/pts/12", "kx71r-12"},
        {"/dev/serial/by-id/usb-Tessolux_KX71R-if02", "kx71r-X71R-if02"},
        {"COM3", "kx71r-COM3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Device::reader_system_thread_name(c.port), c.system_name);
        EXPECT_LE(Device::reader_system_thread_name(c.port).size(), 15u);
        EXPECT_EQ(Device::reader_thread_name(c.port), std::string("kx71r-reader ") + c.port);
    }

    TesterSim sim;
    auto device = open_ok(sim.path(), nullptr);
    const std::string expected = Device::reader_system_thread_name(sim.path());
    bool found = false;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == expected) found = true;
        }
        closedir(dir);
    }
    EXPECT_TRUE(found) << "no thread named " << expected;
    device.close();
}

}  // namespace
}  // namespace kx71r::testing
