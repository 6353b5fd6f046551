// Tests of the simulated tester through the slave side of its pty, the way a
// host sees it: raw bytes in, raw bytes out, parsed with the project's codec.
#include "tester_sim/tester_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kx71r/device.hpp"

namespace {

using namespace std::chrono_literals;
using kx71r::AckKind;
using kx71r::Bytes;
using kx71r::Endpoint;
using kx71r::Frame;
using kx71r::ParsedItem;
using tester_sim::Behaviour;
using tester_sim::TesterSim;
using Clock = std::chrono::steady_clock;

Bytes id_payload() { return Bytes(kx71r::ID_PAYLOAD.begin(), kx71r::ID_PAYLOAD.end()); }

Frame request(Endpoint ep, Bytes data = {}) { return Frame{ep.byte(), std::move(data), AckKind::AckRequest}; }
Frame confirmation(std::uint8_t ep, Bytes data = {}) { return Frame{ep, std::move(data), AckKind::AckConfirmation}; }
Frame event(Endpoint ep, Bytes data = {}) { return Frame{ep.byte(), std::move(data), AckKind::NoAck}; }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The host side of the pty, opened and configured like a serial port.
class HostPort {
public:
    explicit HostPort(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~HostPort() { ::close(fd_); }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    int fd() const { return fd_; }

    void write(const Bytes& bytes) const {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void send(const Frame& f) const { write(kx71r::encode_frame(f)); }

    // Reads until `n` bytes are there or the timeout passes; returns them all.
    Bytes read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (raw_.size() < n && Clock::now() < until) pump(until);
        Bytes out;
        out.swap(raw_);
        return out;
    }

    // Reads and parses until `n` items are there or the timeout passes.
    std::vector<ParsedItem> read_items(std::size_t n, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        std::vector<ParsedItem> items;
        for (;;) {
            parse_buf_.insert(parse_buf_.end(), raw_.begin(), raw_.end());
            raw_.clear();
            for (auto& item : kx71r::parse_frames(parse_buf_)) items.push_back(std::move(item));
            if (items.size() >= n || Clock::now() >= until) return items;
            pump(until);
        }
    }

    std::vector<Frame> read_frames(std::size_t n, std::chrono::milliseconds timeout) {
        std::vector<Frame> frames;
        for (auto& item : read_items(n, timeout)) {
            EXPECT_TRUE(std::holds_alternative<Frame>(item)) << "frame error in the sim's output";
            if (auto* f = std::get_if<Frame>(&item)) frames.push_back(std::move(*f));
        }
        return frames;
    }

    std::size_t unparsed() const { return parse_buf_.size() + raw_.size(); }

private:
    void pump(Clock::time_point until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return;
        std::array<std::uint8_t, 4096> buf{};
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) raw_.insert(raw_.end(), buf.begin(), buf.begin() + n);
    }

    int fd_;
    Bytes raw_;
    Bytes parse_buf_;
};

// Nothing more is on its way from the sim: a request sent now is the next
// thing answered (the sim answers in order).
void expect_nothing_more(HostPort& host) {
    host.send(request(Endpoint::BuzOk));
    EXPECT_EQ(host.read_frames(1, 5s), std::vector<Frame>{confirmation(Endpoint::BuzOk)});
    EXPECT_EQ(host.unparsed(), 0u);
}

TEST(TesterSim, IdentifyReplyBytesForEachMode) {
    struct Case {
        tester_sim::IdReply mode;
        Bytes data;
    };
    const Bytes kx = id_payload();
    const Bytes wrong(std::begin(tester_sim::WRONG_ECHO), std::end(tester_sim::WRONG_ECHO));
    const Case cases[] = {
        {tester_sim::IdReply::Echo, concat(kx, {3, 4, 5})},
        {tester_sim::IdReply::NoEcho, {3, 4, 5}},
        {tester_sim::IdReply::WrongEcho, concat(wrong, {3, 4, 5})},
        {tester_sim::IdReply::ShortVersion, concat(kx, {3, 4})},
    };
    Behaviour b;
    b.version = {3, 4, 5};
    TesterSim sim(b);
    HostPort host(sim.path());
    for (const auto& c : cases) {
        sim.modify_behaviour([&](Behaviour& bb) { bb.id_reply = c.mode; });
        host.send(request(Endpoint::Id, kx));
        const Bytes expected = kx71r::encode_frame(confirmation(Endpoint::Id, c.data));
        EXPECT_EQ(kx71r::hex_bytes(host.read_bytes(expected.size(), 5s)), kx71r::hex_bytes(expected))
            << "mode " << static_cast<int>(c.mode);
    }
    // The default is version 1.2.0 and nothing is echoed back (no ECHO on the pty).
    TesterSim plain;
    HostPort host2(plain.path());
    host2.send(request(Endpoint::Id, kx));
    const Bytes expected = kx71r::encode_frame(confirmation(Endpoint::Id, concat(kx, {1, 2, 0})));
    EXPECT_EQ(kx71r::hex_bytes(host2.read_bytes(expected.size(), 5s)), kx71r::hex_bytes(expected));
    expect_nothing_more(host2);
    ASSERT_TRUE(plain.wait_received(1, 5s));
    EXPECT_EQ(plain.received().front(), request(Endpoint::Id, kx));
}

bool valid_state(std::uint8_t s) {
    static const std::set<std::uint8_t> codes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x11, 0x20, 0x21};
    return codes.count(s) != 0;
}

TEST(TesterSim, RequestGivesConfirmationThenResult) {
    struct Case {
        Frame req;
        std::optional<Frame> result;
    };
    const Case cases[] = {
        {request(Endpoint::MesStatic), event(Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()))},
        {request(Endpoint::MesButtonMech),
         event(Endpoint::OnButtonMech, tester_sim::encode_pairs(tester_sim::button_mech_pairs()))},
        // Known answer: pins 24, 0, 3 -> TCH0, TCH0, TCH1.
        {request(Endpoint::MesButtonCap, {24, 0, 3}),
         event(Endpoint::OnButtonCap, {3, 24, 0x20, 0, 0x20, 3, 0x21})},
        {request(Endpoint::DetectInsert), event(Endpoint::OnInsert)},
        {request(Endpoint::DetectRemove), event(Endpoint::OnRemove)},
        {request(Endpoint::Cfg, {64, 100}), std::nullopt},
        {request(Endpoint::Idle), std::nullopt},
    };
    TesterSim sim;
    HostPort host(sim.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(kx71r::hex_bytes(kx71r::encode_frame(c.req)));
        host.send(c.req);
        const std::size_t want = c.result ? 2 : 1;
        const auto frames = host.read_frames(want, 5s);
        ASSERT_EQ(frames.size(), want);
        EXPECT_EQ(frames[0], confirmation(c.req.endpoint));
        if (c.result) {
            EXPECT_EQ(frames[1], *c.result);
        }
        expect_nothing_more(host);
    }

    // The result lists are well formed: count byte, 6-byte records with valid
    // states and signed drops on both sides of zero.
    const Bytes pairs = tester_sim::encode_pairs(tester_sim::static_pairs());
    ASSERT_GE(pairs[0], 2);
    ASSERT_EQ(pairs.size(), 6u * pairs[0] + 1);
    bool negative = false;
    bool positive = false;
    for (std::size_t i = 1; i < pairs.size(); i += 6) {
        EXPECT_TRUE(valid_state(pairs[i + 1]) && valid_state(pairs[i + 3]));
        for (std::size_t k : {i + 4, i + 5}) {
            negative |= static_cast<std::int8_t>(pairs[k]) < 0;
            positive |= static_cast<std::int8_t>(pairs[k]) > 0;
        }
    }
    EXPECT_TRUE(negative && positive);
}

TEST(TesterSim, FaultModes) {
    TesterSim sim;
    HostPort host(sim.path());
    const Frame ms = request(Endpoint::MesStatic);

    // Silent: the request is recorded, nothing comes back.
    sim.modify_behaviour([](Behaviour& b) { b.silent = true; });
    host.send(ms);
    ASSERT_TRUE(sim.wait_received(1, 5s));
    sim.set_behaviour(Behaviour{});
    expect_nothing_more(host);

    // Two confirmations, first and second told apart by their last byte.
    sim.set_behaviour(Behaviour{});
    sim.modify_behaviour([](Behaviour& b) {
        b.double_confirm = true;
        b.send_results = false;
    });
    host.send(request(Endpoint::Cfg, {1, 2}));
    const Bytes two = concat(kx71r::encode_frame(confirmation(Endpoint::Cfg, {tester_sim::DOUBLE_FIRST_MARK})),
                             kx71r::encode_frame(confirmation(Endpoint::Cfg, {tester_sim::DOUBLE_SECOND_MARK})));
    EXPECT_EQ(kx71r::hex_bytes(host.read_bytes(two.size(), 5s)), kx71r::hex_bytes(two));

    // Bad CRC: the parser reports a mismatch and never a frame.
    sim.set_behaviour(Behaviour{});
    sim.modify_behaviour([](Behaviour& b) { b.bad_crc = true; });
    host.send(ms);
    {
        // Confirmation and result; anything more would show in front of the
        // next step's exact bytes.
        const auto items = host.read_items(2, 5s);
        ASSERT_EQ(items.size(), 2u);
        for (const auto& item : items) {
            ASSERT_TRUE(std::holds_alternative<kx71r::FrameError>(item));
            EXPECT_TRUE(std::get<kx71r::FrameError>(item).is<kx71r::FrameError::CrcMismatch>());
        }
    }

    // Garbage, wrong endpoint and lateness combined: junk first, then the
    // confirmation on MesStatic + 1, not before the delay.
    sim.set_behaviour(Behaviour{});
    sim.modify_behaviour([](Behaviour& b) {
        b.garbage = true;
        b.wrong_endpoint = true;
        b.late = 150ms;
        b.send_results = false;
    });
    const auto sent = Clock::now();
    host.send(ms);
    const Bytes want = concat(Bytes(std::begin(tester_sim::GARBAGE), std::end(tester_sim::GARBAGE)),
                              kx71r::encode_frame(confirmation(static_cast<std::uint8_t>(Endpoint::MesStatic + 1))));
    EXPECT_EQ(kx71r::hex_bytes(host.read_bytes(want.size(), 5s)), kx71r::hex_bytes(want));
    EXPECT_GE(Clock::now() - sent, 140ms);
}

void expect_slave_hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    std::uint8_t b = 0;
    const ssize_t r = ::read(fd, &b, 1);
    EXPECT_TRUE(r == 0 || (r < 0 && errno == EIO)) << r;
    EXPECT_EQ(::write(fd, &b, 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(TesterSim, HangUpFromTestAndOnRequest) {
    {
        TesterSim sim;
        HostPort host(sim.path());
        host.send(request(Endpoint::Idle));
        ASSERT_EQ(host.read_frames(1, 5s).size(), 1u);
        sim.hang_up();
        EXPECT_TRUE(sim.hung_up());
        expect_slave_hung_up(host.fd());
        // Still usable afterwards.
        EXPECT_EQ(sim.received().size(), 1u);
        sim.send_insert();
        EXPECT_EQ(sim.flood(tester_sim::Flood{}), 0u);
        sim.hang_up();
    }
    {
        Behaviour b;
        b.hang_up_on = Endpoint::MesStatic;
        TesterSim sim(b);
        HostPort host(sim.path());
        host.send(request(Endpoint::BuzOk));
        ASSERT_EQ(host.read_frames(1, 5s).size(), 1u);
        host.send(request(Endpoint::MesStatic));
        expect_slave_hung_up(host.fd());
        EXPECT_EQ(host.unparsed(), 0u);  // the request got no answer at all
        ASSERT_TRUE(sim.wait_received(2, 5s));
        EXPECT_EQ(sim.received().back(), request(Endpoint::MesStatic));
        EXPECT_TRUE(sim.hung_up());
    }
}

TEST(TesterSim, SurvivesHostClosingAndReopening) {
    TesterSim sim;
    for (int round = 0; round < 3; ++round) {
        HostPort host(sim.path());
        host.send(request(Endpoint::BuzEr));
        EXPECT_EQ(host.read_frames(1, 5s), std::vector<Frame>{confirmation(Endpoint::BuzEr)}) << round;
    }
    // With no host at all for a while the sim neither dies nor spins out.
    std::this_thread::sleep_for(100ms);
    HostPort host(sim.path());
    sim.send_calib_done();
    EXPECT_EQ(host.read_frames(1, 5s), std::vector<Frame>{event(Endpoint::OnCalibDone)});
}

TEST(TesterSim, FloodDeliversWholeFramesInOrder) {
    TesterSim sim;
    HostPort host(sim.path());

    // By count, read while it runs, with a request answered in the middle.
    constexpr std::size_t N = 3000;
    Frame numbered = event(Endpoint::OnInsert, {0xAB});
    auto done = std::async(std::launch::async, [&] { return sim.flood({numbered, N, 20s}); });
    host.send(request(Endpoint::BuzOk));
    const auto frames = host.read_frames(N + 1, 20s);
    ASSERT_EQ(done.get(), N);
    ASSERT_EQ(frames.size(), N + 1);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), numbered), static_cast<long>(N));
    EXPECT_EQ(std::count(frames.begin(), frames.end(), confirmation(Endpoint::BuzOk)), 1);

    // By duration with nobody reading: the pty fills, and every frame the sim
    // counts still arrives whole once the host reads.
    const std::size_t n = sim.flood({event(Endpoint::OnRemove), SIZE_MAX, 200ms});
    EXPECT_GT(n, 0u);
    const auto later = host.read_frames(n, 20s);
    EXPECT_EQ(later.size(), n);
    EXPECT_TRUE(std::all_of(later.begin(), later.end(), [](const Frame& f) { return f == event(Endpoint::OnRemove); }));
    expect_nothing_more(host);
}

}  // namespace
