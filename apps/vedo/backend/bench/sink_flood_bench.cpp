// Measures the device event sink under a flood: the simulated tester writes
// frames as fast as the backend reads them for a fixed time, and
// every frame must come out as its "raw-frame" and "device-event" JSON, none
// lost and in order. Reports frames per second, the sink's CPU time per
// frame, peak memory, and the margin over the serial link's ceiling.
// Measured, not asserted: the exit status is non-zero only for lost or
// reordered events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/resource.h>

#include <fmt/format.h>

#include "kx71r/device.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/events.hpp"
#include "vedo/entry_points.hpp"
#include "kx71r/shell/app.hpp"
#include "vedo/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 115200 baud at 10 bits a byte, the smallest frame 7 bytes.
constexpr double LINK_CEILING_FPS = 115200.0 / 10.0 / 7.0;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Does what a shell does with each event (writes the payload's text) and
// checks the stream: each received frame's "raw-frame" is followed by its
// "device-event"; sequenced frames come back in their order.
class CheckingApp final : public kx71r::shell::AppHandle {
public:
    void emit(std::string event, kx71r::shell::Json payload) noexcept override {
        const std::string text = kx71r::shell::dump_compact(payload);
        std::lock_guard lock(lock_);
        bytes_ += text.size();
        if (event == "raw-frame") {
            if (expect_device_event_) ++faults_;
            expect_device_event_ = true;
            ++raw_frames_;
        } else if (event == "device-event") {
            if (!expect_device_event_) ++faults_;
            expect_device_event_ = false;
            ++device_events_;
            const auto& p = payload["payload"];
            if (payload["kind"] == "unknown" && p["data"].size() == 4) {
                std::uint32_t seq = 0;
                for (const auto& b : p["data"]) seq = (seq << 8) | b.get<std::uint32_t>();
                if (seq != next_seq_) ++faults_;
                next_seq_ = seq + 1;
            }
        } else {
            ++other_;
        }
        changed_.notify_all();
    }

    bool wait_for(std::size_t device_events, std::chrono::seconds timeout) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, timeout, [&] { return device_events_ >= device_events; });
    }
    void reset() {
        std::lock_guard lock(lock_);
        raw_frames_ = device_events_ = other_ = faults_ = bytes_ = 0;
        next_seq_ = 0;
        expect_device_event_ = false;
    }
    std::size_t raw_frames() const { std::lock_guard l(lock_); return raw_frames_; }
    std::size_t device_events() const { std::lock_guard l(lock_); return device_events_; }
    std::size_t faults() const { std::lock_guard l(lock_); return faults_; }
    std::size_t bytes() const { std::lock_guard l(lock_); return bytes_; }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::size_t raw_frames_ = 0, device_events_ = 0, other_ = 0, faults_ = 0, bytes_ = 0;
    std::uint32_t next_seq_ = 0;
    bool expect_device_event_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    auto app = std::make_shared<CheckingApp>();
    auto state = std::make_shared<vedo::AppState>();
    const vedo::Backend backend{app, state};
    tester_sim::TesterSim sim;

    // The backend's own sink, wrapped to time each call on its thread.
    const auto inner = vedo::make_event_sink(backend, sim.path());
    std::atomic<double> sink_cpu{0.0};
    const auto timed = std::make_shared<const std::function<void(kx71r::LinkEvent)>>([&](kx71r::LinkEvent e) {
        const double start = thread_cpu_seconds();
        (*inner)(std::move(e));
        sink_cpu.store(sink_cpu.load() + thread_cpu_seconds() - start);
    });
    auto opened = kx71r::Device::open(sim.path(), timed);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
        return 2;
    }
    const kx71r::Device device = std::move(opened).value();
    app->wait_for(1, std::chrono::seconds(5));  // the identify "ack"
    const long rss_before = peak_rss_kib();
    app->reset();
    sink_cpu = 0.0;

    // Throughput: the shortest event frame (OnInsert, 7 bytes), back to back.
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    tester_sim::Flood flood;
    flood.duration = std::chrono::seconds(seconds);
    const std::size_t sent = sim.flood(flood);
    const bool all_arrived = app->wait_for(sent, std::chrono::seconds(60));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double process_cpu = process_cpu_seconds() - cpu_before;
    const double fps = static_cast<double>(sent) / elapsed;
    const std::size_t json_bytes = app->bytes();
    const bool flood_ok = all_arrived && app->raw_frames() == sent && app->device_events() == sent && app->faults() == 0;
    const double sink_us = sink_cpu.load() / static_cast<double>(2 * sent) * 1e6;  // two sink calls a frame
    const std::size_t raw_frames = app->raw_frames();
    const std::size_t device_events = app->device_events();

    // Order: numbered frames (an unknown endpoint with a 4-byte counter).
    app->reset();
    constexpr std::uint32_t ORDERED = 20000;
    for (std::uint32_t i = 0; i < ORDERED; ++i) {
        sim.send_frame(kx71r::Frame{0x10,
                                    {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                     static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                    kx71r::AckKind::NoAck});
    }
    const bool ordered_arrived = app->wait_for(ORDERED, std::chrono::seconds(60));
    const bool order_ok = ordered_arrived && app->device_events() == ORDERED && app->faults() == 0;
    device.close();

    fmt::print("flood of {} s: {} frames sent, {} raw-frame and {} device-event events, {}\n", seconds, sent,
               raw_frames, device_events, flood_ok ? "none lost, in pairs" : "LOST OR OUT OF ORDER");
    fmt::print("throughput: {:.0f} frames/s through the sink to JSON ({:.1f} MB of JSON text)\n", fps,
               static_cast<double>(json_bytes) / 1e6);
    fmt::print("link ceiling: {:.0f} frames/s (115200 baud, 7-byte frames); margin {:.1f}x\n", LINK_CEILING_FPS,
               fps / LINK_CEILING_FPS);
    fmt::print("sink CPU: {:.2f} us per sink call, {:.2f} us per frame (raw-frame + device-event)\n", sink_us,
               2 * sink_us);
    fmt::print("process CPU (reader, sink, simulated tester): {:.2f} us per frame\n",
               process_cpu / static_cast<double>(sent) * 1e6);
    fmt::print("peak RSS: {} KiB before the flood, {} KiB after\n", rss_before, peak_rss_kib());
    fmt::print("ordered burst of {} numbered frames: {}\n", ORDERED, order_ok ? "all in order" : "LOST OR OUT OF ORDER");
    return flood_ok && order_ok ? 0 : 1;
}
