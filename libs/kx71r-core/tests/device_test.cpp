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

// A request (or an open) on its own thread, ended by the test from outside.
template <class Call>
auto in_background(Call call) {
    return std::async(std::launch::async, std::move(call));
}

// The request's outcome once it has ended; a failure when it never does.
template <class T>
T outcome(std::future<T>& request) {
    if (request.wait_for(FAULT_GUARD) != std::future_status::ready) {
        ADD_FAILURE() << "the request never ended";  // nothing else can end the test
        std::abort();
    }
    return request.get();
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

// Each identify waits its whole reply time-out, back to back, and the open
// gives up after the third.
TEST(DeviceOpen, SilentPortCostsThreeWaitsThenFreesThePort) {
    Behaviour silent;
    silent.silent = true;
    TesterSim sim(silent);
    RecordingSink rec;
    LinkTime time;
    auto opening = std::async(std::launch::async, [&] { return Device::open(sim.path(), rec.sink(), time.settings()); });
    for (std::size_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(::testing::Message() << "identify " << n);
        const auto wait = time.observer->started(n);
        ASSERT_TRUE(wait) << "no identify waits";
        EXPECT_EQ(ms_between(ManualLinkClock::START, wait->started), ((n - 1) * REPLY_TIMEOUT).count());
        time.clock->advance(REPLY_TIMEOUT - 1ms);
        EXPECT_EQ(time.observer->waits().size(), n) << "the next identify went out before this one's deadline";
        time.clock->advance(1ms);
    }
    auto device = outcome(opening);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), "no acknowledge for Id within timeout (device busy? send IDLE)");
    EXPECT_EQ(frames_on(sim, Endpoint::Id), 3u);
    for (const auto& wait : time.observer->waits()) {
        ASSERT_TRUE(wait.ended);
        EXPECT_EQ(ms_between(wait.started, *wait.ended), REPLY_TIMEOUT.count());
    }

    sim.set_behaviour(Behaviour{});
    auto again = Device::open(sim.path(), rec.sink(), LinkTime{}.settings());
    ASSERT_TRUE(again) << "the port must be free after a failed open: " << again.error().message();
    again.value().close();
}

// The product's settings on the steady clock, where only a silent tester
// makes the outcome certain: a lower bound on the time is all a shared
// machine allows.
TEST(DeviceOpen, TheProductsSettingsWaitTheirReplyTimeOutOnTheSteadyClock) {
    const LinkSettings product;
    EXPECT_EQ(product.reply_timeout, 500ms);
    EXPECT_EQ(product.identify_attempts, 3);
    EXPECT_EQ(product.read_timeout, 50ms);
    Behaviour silent;
    silent.silent = true;
    TesterSim sim(silent);
    const auto start = std::chrono::steady_clock::now();
    auto device = Device::open(sim.path(), nullptr);
    const auto took = elapsed_since(start);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), "no acknowledge for Id within timeout (device busy? send IDLE)");
    EXPECT_EQ(frames_on(sim, Endpoint::Id), 3u);
    EXPECT_GE(took, 3 * REPLY_TIMEOUT);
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

// A request waits exactly its reply time-out: a confirmation a moment before
// the deadline still ends it well, and the deadline itself ends it.
TEST(DeviceRequest, TheReplyTimeOutEndsTheWaitAtItsDeadlineAndNotBefore) {
    TesterSim sim;
    LinkTime time;
    auto device = open_ok(sim.path(), nullptr, time.settings());
    Behaviour silent;
    silent.silent = true;
    sim.set_behaviour(silent);

    auto answered = in_background([&] { return device.mes_static(); });
    const auto first = time.observer->started(2);  // the open's identify was the first
    ASSERT_TRUE(first);
    time.clock->advance(REPLY_TIMEOUT - 1ms);
    sim.send_frame(Frame{Endpoint::MesStatic, {}, AckKind::AckConfirmation});
    auto ok = outcome(answered);
    EXPECT_TRUE(ok) << "ended before its deadline: " << ok.error().message();

    auto silent_request = in_background([&] { return device.mes_static(); });
    const auto second = time.observer->started(3);
    ASSERT_TRUE(second);
    time.clock->advance(REPLY_TIMEOUT);
    auto result = outcome(silent_request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no acknowledge for MesStatic within timeout (device busy? send IDLE)");
    const auto ended = time.observer->ended(3);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ms_between(second->started, *ended->ended), REPLY_TIMEOUT.count());
    device.close();
}

TEST(DeviceRequest, NoAckAfterTheReplyTimeoutAndLateConfirmationOnlyGivesEvents) {
    TesterSim sim;
    RecordingSink rec;
    LinkTime time;
    auto device = open_ok(sim.path(), rec.sink(), time.settings());
    Behaviour silent;
    silent.silent = true;
    sim.set_behaviour(silent);

    auto request = in_background([&] { return device.mes_static(); });
    ASSERT_TRUE(time.observer->started(2));
    time.clock->advance(REPLY_TIMEOUT);
    auto result = outcome(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no acknowledge for MesStatic within timeout (device busy? send IDLE)");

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

// The simulated tester's answer to an identify, on the wire.
std::size_t identify_reply_size() {
    Bytes reply(ID_PAYLOAD.begin(), ID_PAYLOAD.end());
    reply.insert(reply.end(), {1, 2, 0});
    return encode_frame(Frame{Endpoint::Id, reply, AckKind::AckConfirmation}).size();
}

bool is_received_frame(const LinkEvent& e, const Frame& frame) {
    return e.is<LinkEvent::RawFrame>() && e.as<LinkEvent::RawFrame>().rx && e.as<LinkEvent::RawFrame>().frame == frame;
}

// What the tester sent is in the sink before the deadline is let pass: had
// it ended the request, it would have done so by then.
TEST(DeviceRequest, OnlyAConfirmationOnThePendingEndpointEndsIt) {
    TesterSim sim;
    RecordingSink rec;
    LinkTime time;
    auto device = open_ok(sim.path(), rec.sink(), time.settings());
    Behaviour wrong;
    wrong.wrong_endpoint = true;
    sim.set_behaviour(wrong);
    auto on_other = in_background([&] { return device.buz_ok(); });
    ASSERT_TRUE(time.observer->started(2));
    ASSERT_TRUE(rec.wait_for([](const LinkEvent& e) {
        return e.is<LinkEvent::RawFrame>() && e.as<LinkEvent::RawFrame>().rx &&
               e.as<LinkEvent::RawFrame>().frame.ack == AckKind::AckConfirmation &&
               e.as<LinkEvent::RawFrame>().frame.endpoint != Endpoint::Id;
    }));
    time.clock->advance(REPLY_TIMEOUT);
    auto other = outcome(on_other);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is<DeviceError::NoAck>());

    // A NO_ACK and an ACK_REQUEST frame on the pending endpoint don't end it
    // either.
    Behaviour silent;
    silent.silent = true;
    sim.set_behaviour(silent);
    rec.set_hook([&](const LinkEvent& e) {
        if (!is_sent(e, Endpoint::BuzEr)) return;
        sim.send_frame(Frame{Endpoint::BuzEr, {}, AckKind::NoAck});
        sim.send_frame(Frame{Endpoint::BuzEr, {}, AckKind::AckRequest});
    });
    auto request = in_background([&] { return device.buz_err(); });
    ASSERT_TRUE(time.observer->started(3));
    ASSERT_TRUE(rec.wait_for([](const LinkEvent& e) {
        return is_received_frame(e, Frame{Endpoint::BuzEr, {}, AckKind::AckRequest});
    }));
    time.clock->advance(REPLY_TIMEOUT);
    auto result = outcome(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DeviceError::NoAck>());
    rec.set_hook({});
    device.close();
}

TEST(DeviceRequest, GarbageAndBadCrcReachTheSinkAsErrors) {
    TesterSim sim;
    RecordingSink rec;
    LinkTime time;
    auto device = open_ok(sim.path(), rec.sink(), time.settings());
    Behaviour b;
    b.garbage = true;
    sim.set_behaviour(b);
    EXPECT_TRUE(device.idle()) << "garbage in front of a confirmation is dropped silently";
    EXPECT_EQ(rec.count<LinkEvent::Error>(), 0u);

    b.garbage = false;
    b.bad_crc = true;
    sim.set_behaviour(b);
    auto request = in_background([&] { return device.idle(); });
    ASSERT_TRUE(time.observer->started(3));
    ASSERT_TRUE(rec.wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Error>(); }));
    time.clock->advance(REPLY_TIMEOUT);
    auto result = outcome(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DeviceError::NoAck>());
    for (const auto& e : rec.events()) {
        if (e.is<LinkEvent::Error>()) {
            EXPECT_EQ(e.as<LinkEvent::Error>().text.rfind("CRC mismatch (expected 0x", 0), 0u);
        }
    }
    device.close();
}

// What a write cut off on the tester's side, or a frame cut when the port
// opened, leaves on the line: a start byte, perhaps with a length that claims
// up to 1,024 bytes more. The quiet gap after the next confirmation still
// lets it end its request, well before the request's deadline, and a start
// that had to be given up is reported as the cut frame it is, never as
// anything else. (A lone start byte followed by the confirmation is only a
// bad length.)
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
        LinkTime time;
        auto device = open_ok(sim.path(), rec.sink(), time.settings());
        sim.send_raw(tail);
        // Each request waits; once its reply is read, the line falls quiet
        // for a read time-out, a tenth of the reply time-out.
        std::size_t waits = 1;  // the open's identify
        std::size_t read = identify_reply_size() + tail.size();
        const auto across_a_gap = [&](auto call, std::size_t reply_size) {
            auto request = in_background(call);
            EXPECT_TRUE(time.observer->started(++waits)) << "the request never waited";
            read += reply_size;
            EXPECT_TRUE(time.observer->read_bytes(read)) << "the reply never came";
            time.clock->advance(READ_TIMEOUT);
            return outcome(request);
        };
        const std::size_t idle_reply = encode_frame(Frame{Endpoint::Idle, {}, AckKind::AckConfirmation}).size();
        for (int i = 0; i < 3; ++i) {
            auto result = across_a_gap([&] { return device.idle(); }, idle_reply);
            ASSERT_TRUE(result) << "request " << i << ": " << result.error().message();
        }
        auto ping = across_a_gap([&] { return device.identify(); }, identify_reply_size());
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

// A silent tester and a static-scan request on its own thread that waits
// for it, on a clock that only the test moves.
struct WaitingRequest {
    TesterSim sim;
    RecordingSink rec;
    LinkTime time;
    Device device;
    std::future<Result<void, DeviceError>> request;
    std::optional<RecordingLinkObserver::Wait> wait;

    WaitingRequest() : device(open_ok(sim.path(), rec.sink(), time.settings())) {
        Behaviour silent;
        silent.silent = true;
        sim.set_behaviour(silent);
        request = in_background([this] { return device.mes_static(); });
        wait = time.observer->started(2);  // after the open's identify
    }
};

// A hang-up ends the wait at once: on a clock that never moves, only the
// reader can end it. Several rounds, since a hang-up noticed late only now
// and then is a fault too.
TEST(DeviceRequest, HangUpDuringAWaitEndsItAtOnceWithOneDisconnect) {
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        WaitingRequest r;
        ASSERT_TRUE(r.wait) << "the request never waited";
        r.sim.hang_up();
        auto result = outcome(r.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "device is not connected");
        const auto ended = r.time.observer->ended(2);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ms_between(r.wait->started, *ended->ended), 0) << "the wait ran on after the hang-up";

        const auto before = r.sim.received().size();
        auto after = r.device.idle();
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().message(), "device is not connected");
        EXPECT_EQ(r.sim.received().size(), before);
        r.device.close();  // the reader has ended: nothing more can reach the sink
        EXPECT_EQ(r.rec.count<LinkEvent::Disconnected>(), 1u);
    }
}

// A close does not wake a waiting request: it ends at its deadline, as not
// connected. (A close before the request waits ends it at once.)
TEST(DeviceClose, WhileARequestWaitsItEndsAtTheDeadline) {
    WaitingRequest r;
    ASSERT_TRUE(r.wait) << "the request never waited";
    r.device.close();
    r.device.close();  // a second close is harmless
    r.time.clock->advance(REPLY_TIMEOUT - 1ms);
    r.time.clock->advance(1ms);
    auto result = outcome(r.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "device is not connected");
    const auto ended = r.time.observer->ended(2);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ms_between(r.wait->started, *ended->ended), REPLY_TIMEOUT.count());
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
// step is a chunk of bytes, or an empty one for a read time-out. With a
// clock, the silence of each time-out lasts `silence` on it.
class ScriptedReader final : public ByteReader {
public:
    explicit ScriptedReader(std::vector<Bytes> steps, std::shared_ptr<ManualLinkClock> clock = nullptr,
                            std::chrono::milliseconds silence = READ_TIMEOUT)
        : steps_(std::move(steps)), clock_(std::move(clock)), silence_(silence) {}
    ReadResult read(std::span<std::uint8_t> into) override {
        if (next_ == steps_.size()) return ReadResult::closed("end of script");
        const Bytes& step = steps_[next_++];
        if (step.empty()) {
            if (clock_) clock_->advance(silence_);
            return ReadResult::timed_out();
        }
        std::copy(step.begin(), step.end(), into.begin());
        return ReadResult::data(step.size());
    }

private:
    std::vector<Bytes> steps_;
    std::shared_ptr<ManualLinkClock> clock_;
    std::chrono::milliseconds silence_;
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

// A read time-out after silence as long as the read time-out on the link's
// clock lets go of a held false start: it is reported as an incomplete frame
// and the frame after it is then found whole, where without the gap the
// false start's claimed bytes fail their CRC first. A read time-out after a
// shorter silence (the port's poll ending sooner than the link's read
// time-out, or a clock that shows less) is no gap.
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
    struct Silence {
        const char* name;
        int quiet_reads;
        std::chrono::milliseconds each;
        bool gap;
    };
    const Silence silences[] = {
        {"no quiet read", 0, 0ms, false},
        {"a quiet read of the whole read time-out", 1, READ_TIMEOUT, true},
        {"a quiet read 1 ms short of it", 1, READ_TIMEOUT - 1ms, false},
        {"quiet reads adding up to it", 2, READ_TIMEOUT / 2, true},
        {"quiet reads on a clock that did not move", 3, 0ms, false},
    };
    for (const auto& c : cases) {
        for (const auto& silence : silences) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << silence.name);
            const bool gap = silence.gap;
            std::vector<Bytes> steps{c.held};
            for (int i = 0; i < silence.quiet_reads; ++i) steps.push_back(quiet_read);
            for (std::size_t at = 0; at < c.next.size(); at += READ_CHUNK) {
                steps.emplace_back(c.next.begin() + static_cast<std::ptrdiff_t>(at),
                                   c.next.begin() + static_cast<std::ptrdiff_t>(std::min(at + READ_CHUNK, c.next.size())));
            }
            RecordingSink rec;
            LinkTime time;
            auto shared = std::make_shared<DeviceShared>("script", rec.sink(), nullptr, time.settings());
            reader_loop(shared, std::make_unique<ScriptedReader>(std::move(steps), time.clock, silence.each));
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
        shared_ = std::make_shared<DeviceShared>("pty", rec_.sink(), std::move(transport).value(), time_.settings());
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
    const LinkTime& time() const { return time_; }

private:
    int master_ = -1;
    RecordingSink rec_;
    LinkTime time_;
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
// comes whole. The silence is the link clock's, which the test moves once
// the reader has the first bytes.
TEST(DeviceReader, AFrameCutByAQuietGapIsReportedAsALinkError) {
    const Bytes result =
        encode_frame(Frame{Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()), AckKind::NoAck});
    ASSERT_EQ(std::count(result.begin() + 1, result.end(), FRAME_START), 0);
    PtyReader pty;
    pty.write(Bytes(result.begin(), result.begin() + 9));
    ASSERT_TRUE(pty.time().observer->read_bytes(9));
    pty.time().clock->advance(READ_TIMEOUT);
    ASSERT_TRUE(pty.sink().wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Error>(); }));
    pty.write(Bytes(result.begin() + 9, result.end()));
    pty.write(encode_frame(Frame{Endpoint::OnInsert, {}, AckKind::NoAck}));
    ASSERT_TRUE(pty.sink().wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Device>(); }));

    const auto events = pty.sink().events();
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(events[0].is<LinkEvent::Error>());
    EXPECT_EQ(events[0].as<LinkEvent::Error>().text,
              fmt::format("incomplete frame (9 of {} bytes) before a quiet gap", result.size()));
    EXPECT_TRUE(is_received(events[1], Endpoint::OnInsert));
    EXPECT_TRUE(events[2].is<LinkEvent::Device>());
}

// A pause inside a frame shorter than the read time-out is no gap, however
// many times the port's poll ends in it: the frame comes whole.
TEST(DeviceReader, AFramePausedBrieflyHalfwayComesWhole) {
    const Bytes result =
        encode_frame(Frame{Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()), AckKind::NoAck});
    PtyReader pty;
    pty.write(Bytes(result.begin(), result.begin() + 9));
    ASSERT_TRUE(pty.time().observer->read_bytes(9));
    pty.time().clock->advance(READ_TIMEOUT - 1ms);
    // Two more, so that one began after the clock moved.
    ASSERT_TRUE(pty.time().observer->quiet_reads_reach(pty.time().observer->quiet_reads() + 2));
    pty.write(Bytes(result.begin() + 9, result.end()));
    ASSERT_TRUE(pty.sink().wait_for([](const LinkEvent& e) { return e.is<LinkEvent::Device>() || e.is<LinkEvent::Error>(); }));
    const auto events = pty.sink().events();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(is_received(events[0], Endpoint::OnStaticMes));
    EXPECT_EQ(encode_frame(events[0].as<LinkEvent::RawFrame>().frame), result);
    EXPECT_TRUE(events[1].is<LinkEvent::Device>());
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
