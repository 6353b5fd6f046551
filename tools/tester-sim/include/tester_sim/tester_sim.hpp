// A simulated tester behind a pseudo-terminal, for the device-link tests, the
// loopback host and work by hand. The host opens path() like a real port.
// One thread owns the master side: it reads and records every host frame,
// answers like a tester, and misbehaves when asked to. It never blocks in a
// write, so the host's writes are always drained; and it writes frames only
// whole, holding them back while the host has not read what came before, so
// however long its process is held up, the host never waits on half a frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kx71r/events.hpp"
#include "kx71r/frame.hpp"

namespace tester_sim {

using kx71r::Bytes;
using kx71r::Frame;

// Bytes put in front of a reply when Behaviour::garbage is set. They hold no
// frame start byte, so a sound parser drops them silently.
inline constexpr std::uint8_t GARBAGE[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF};

// The 5-byte word sent instead of the echo with IdReply::WrongEcho.
inline constexpr std::uint8_t WRONG_ECHO[] = {'X', 'X', 'X', 'X', 'X'};

// How the sim answers an identify request.
enum class IdReply {
    Echo,          // the request's data, then major, minor, patch (the sound reply)
    NoEcho,        // the three version bytes only (shorter than the echo)
    WrongEcho,     // WRONG_ECHO, then the version bytes (8 bytes, wrong word)
    ShortVersion,  // the echo and major, minor only (7 bytes)
};

// What the sim does with the host's requests. Replaceable at any time; a
// request is answered with the behaviour in force when it arrived.
struct Behaviour {
    kx71r::FirmwareVersion version{1, 2, 0};  // reported by the identify reply
    IdReply id_reply = IdReply::Echo;

    bool silent = false;  // answer nothing: no confirmation, no result
    std::chrono::milliseconds late{0};  // delay from request to confirmation
    // Confirm on endpoint byte + 1 (mod 256) instead of the request's one;
    // results keep their own endpoints.
    bool wrong_endpoint = false;
    // Both apply to confirmations and results, never to send_*() or flood().
    bool garbage = false;  // GARBAGE in front of each reply write
    bool bad_crc = false;  // reply frames go out with a wrong CRC
    // Two confirmations in one write; the first carries the normal reply data
    // followed by DOUBLE_FIRST_MARK, the second by DOUBLE_SECOND_MARK.
    bool double_confirm = false;

    // The next request on this endpoint byte closes the master instead of
    // being answered (it is still recorded). One-shot: the sim is hung up after.
    std::optional<std::uint8_t> hang_up_on;

    // MesStatic, MesButtonMech, MesButtonCap, DetectInsert and DetectRemove
    // are followed by OnStaticMes, OnButtonMech, OnButtonCap, OnInsert and
    // OnRemove (NO_ACK), never ahead of their confirmation.
    bool send_results = true;
    std::chrono::milliseconds result_delay{5};  // from confirmation to result
};

inline constexpr std::uint8_t DOUBLE_FIRST_MARK = 0x01;
inline constexpr std::uint8_t DOUBLE_SECOND_MARK = 0x02;

// What flood() writes and when it stops: after `count` frames or after
// `duration`, whichever comes first.
struct Flood {
    Frame frame{kx71r::Endpoint::OnInsert, {}, kx71r::AckKind::NoAck};
    std::size_t count = std::numeric_limits<std::size_t>::max();
    std::chrono::milliseconds duration{10000};
};

// The result events the sim sends, so tests can compare with what they decode.
std::vector<kx71r::PairRecord> static_pairs();
std::vector<kx71r::PairRecord> button_mech_pairs();
// One entry per requested pin, in request order (at most 255): TCH1 for odd
// pins, TCH0 for even ones.
std::vector<kx71r::PinRecord> button_cap_pins(const Bytes& requested);

// Wire data of a pair list / pin list (count byte, then the records).
Bytes encode_pairs(const std::vector<kx71r::PairRecord>& pairs);
Bytes encode_pins(const std::vector<kx71r::PinRecord>& pins);

class TesterSim {
public:
    // Called on the sim's thread for each line of its log ("rx ...", "tx ...",
    // faults); never with a lock held. Must not call back into the sim.
    using Log = std::function<void(std::string_view)>;

    // Opens the pty pair in raw mode and starts the thread. Throws
    // std::system_error when the pty cannot be set up.
    explicit TesterSim(Behaviour behaviour = {}, Log log = {});
    // Stops the thread and closes both sides; a host still holding the slave
    // then sees a hang-up.
    ~TesterSim();
    TesterSim(const TesterSim&) = delete;
    TesterSim& operator=(const TesterSim&) = delete;

    // The slave's path (/dev/pts/N), for the host to open. The sim holds a
    // slave handle of its own until hang-up, so the host may close and reopen
    // the path (a reconnect); bytes the host left unread stay queued for it.
    // Only frames with ACK_REQUEST are answered; every frame is recorded.
    const std::string& path() const noexcept { return path_; }

    Behaviour behaviour() const;
    void set_behaviour(Behaviour behaviour);
    // Changes the behaviour in place under the sim's lock (no read-modify-write race).
    void modify_behaviour(const std::function<void(Behaviour&)>& change);

    // Every frame the host sent so far (any ack value), in arrival order.
    std::vector<Frame> received() const;
    // Blocks until at least `n` frames have been received, or the timeout
    // passes; true when they are there.
    bool wait_received(std::size_t n, std::chrono::milliseconds timeout) const;
    // Forgets the recorded frames (the count of wait_received starts again).
    void clear_received();
    // Frame errors (bad CRC, bad ack byte) seen in what the host sent.
    std::size_t frame_errors() const;

    // Queue an unsolicited frame / raw bytes; written in order with the
    // replies, never split by another frame. Ignored after a hang-up.
    void send_frame(const Frame& frame);
    void send_raw(Bytes bytes);
    // Unsolicited events, as a tester sends them (NO_ACK).
    void send_insert();
    void send_remove();
    void send_calib_done();

    // Writes flood.frame back to back as fast as the host reads them and
    // returns how many frames it committed: each counted frame reaches the
    // host whole, even one that was under way when the duration ran out.
    // Replies keep flowing in between, at frame boundaries. Blocks the
    // caller; concurrent calls run one after the other; 0 after a hang-up.
    std::size_t flood(const Flood& flood);

    // true: the sim takes no more of the host's bytes, like a tester that
    // stopped reading with its buffers full, so the host's writes accept
    // nothing and run into their time-out; false: bytes flow again. Ignored
    // after a hang-up.
    void stall_input(bool stalled);

    // Closes the master now: the host's slave reads end (POLLHUP, read gives
    // 0) and its writes fail with EIO. The object stays usable: received()
    // keeps its frames; sending does nothing. Waits until the close is done.
    void hang_up();
    bool hung_up() const;

private:
    struct Io;

    void run() noexcept;
    void wake() const noexcept;

    std::string path_;
    int master_ = -1;  // owned by the thread once it runs
    int slave_ = -1;   // our own slave handle (see the .cpp)
    int wake_fd_ = -1;
    int arrival_fd_ = -1;  // watches slave_ for written bytes reaching it

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Behaviour behaviour_;
    std::vector<Frame> received_;
    std::size_t frame_errors_ = 0;
    std::vector<Bytes> inbox_;  // unsolicited writes for the thread
    bool hang_up_requested_ = false;
    bool hung_up_ = false;
    bool stop_ = false;

    struct FloodJob {
        Bytes frame;
        std::size_t count = 0;
        std::chrono::steady_clock::time_point deadline;
        std::size_t generated = 0;  // frames handed to the writer
        std::size_t committed = 0;  // frames that reach the host whole
        bool active = false;
        bool done = false;
    };
    FloodJob flood_;  // guarded by mu_
    std::mutex flood_call_;  // one flood() at a time

    Log log_;
    std::thread thread_;
};

}  // namespace tester_sim
