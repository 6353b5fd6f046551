// Benchmarks of the device link's hot paths: the stream parser as the reader
// thread drives it, and the frame description built for every logged frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "kx71r/describe.hpp"
#include "kx71r/device.hpp"
#include "kx71r/frame.hpp"
#include "tester_sim/tester_sim.hpp"

namespace {

using kx71r::AckKind;
using kx71r::Bytes;
using kx71r::Frame;

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

// What a busy link might carry: mostly valid frames of every size the tester
// sends, with line noise and corrupted frames mixed in.
Bytes mixed_stream() {
    std::mt19937 rng(71);
    Bytes stream;
    const auto append = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
    const std::size_t sizes[] = {0, 0, 2, 8, 13, 121, 1020};
    while (stream.size() < 256 * 1024) {
        for (const std::size_t size : sizes) {
            append(kx71r::encode_frame(Frame{0x05, random_bytes(rng, size), AckKind::NoAck}));
        }
        append(random_bytes(rng, 37));  // line noise
        Bytes bad_crc = kx71r::encode_frame(Frame{0x09, random_bytes(rng, 40), AckKind::NoAck});
        bad_crc.back() ^= 0xFF;
        append(bad_crc);
        append(kx71r::encode_frame(Frame{0x04, {}, AckKind::AckConfirmation}));
    }
    return stream;
}

void BM_ParseFrames(benchmark::State& state) {
    const Bytes stream = mixed_stream();
    std::size_t frames = 0;
    for (auto _ : state) {
        Bytes buffer;
        for (std::size_t pos = 0; pos < stream.size(); pos += kx71r::READ_CHUNK) {
            const auto end = std::min(pos + kx71r::READ_CHUNK, stream.size());
            buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                          stream.begin() + static_cast<std::ptrdiff_t>(end));
            auto items = kx71r::parse_frames(buffer);
            frames += items.size();
            benchmark::DoNotOptimize(items.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    state.counters["items"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseFrames);

// Streams that must cost the same per byte at any length: valid frames whose
// data are rich in start and length-like bytes, a line of nothing but start
// bytes, and false starts whose plausible lengths each claim a largest frame
// (every one is checked against its CRC, the parser's worst case). Sizes run
// from 16 KiB to 1 MiB; bytes_per_second stays flat while the cost is linear.
enum class Stream { ValidFrames, StartBytes, FalseStarts };

Bytes parse_stream(Stream kind, std::size_t size) {
    Bytes stream;
    if (kind == Stream::StartBytes) return Bytes(size, kx71r::FRAME_START);
    if (kind == Stream::FalseStarts) {
        while (stream.size() < size) stream.insert(stream.end(), {kx71r::FRAME_START, 0x03, 0xFF});
        return stream;
    }
    std::mt19937 rng(18);
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<std::size_t> length(0, 120);
    while (stream.size() < size) {
        Bytes data = random_bytes(rng, length(rng));
        for (auto& b : data) {
            if (pick(rng) == 0) b = kx71r::FRAME_START;
            else if (pick(rng) == 0) b = 0x00;
        }
        const Bytes wire = kx71r::encode_frame(Frame{0x05, data, AckKind::NoAck});
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    return stream;
}

void BM_ParseStream(benchmark::State& state) {
    const auto kind = static_cast<Stream>(state.range(0));
    const Bytes stream = parse_stream(kind, static_cast<std::size_t>(state.range(1)));
    const char* names[] = {"valid frames", "start bytes only", "false starts 55 03 FF"};
    state.SetLabel(names[state.range(0)]);
    for (auto _ : state) {
        Bytes buffer;
        std::size_t items = 0;
        for (std::size_t pos = 0; pos < stream.size(); pos += kx71r::READ_CHUNK) {
            const auto end = std::min(pos + kx71r::READ_CHUNK, stream.size());
            buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                          stream.begin() + static_cast<std::ptrdiff_t>(end));
            items += kx71r::parse_frames(buffer).size();
        }
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ParseStream)->ArgsProduct({{0, 1, 2}, {16 << 10, 256 << 10, 1 << 20}})->Unit(benchmark::kMillisecond);

struct NamedFrame {
    std::string_view name;
    Frame frame;
};

std::vector<NamedFrame> representative_frames() {
    Bytes pairs = {20};
    for (std::uint8_t i = 0; i < 20; ++i) {
        const std::array<std::uint8_t, 6> record = {i, 0x01, static_cast<std::uint8_t>(i + 1), 0x04, 0xC8, 0x0A};
        pairs.insert(pairs.end(), record.begin(), record.end());
    }
    return {
        {"static result, 20 pairs", Frame{0x05, pairs, AckKind::NoAck}},
        {"ack", Frame{0x04, {}, AckKind::AckConfirmation}},
        {"identify confirmation", Frame{0x00, {'K', 'X', '7', '1', 'R', 1, 2, 0}, AckKind::AckConfirmation}},
        {"unknown endpoint", Frame{0x1A, {0x01, 0xFF, 0x10, 0x20}, AckKind::NoAck}},
    };
}

void BM_DescribeFrame(benchmark::State& state) {
    const auto frames = representative_frames();
    const auto& one = frames.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(std::string(one.name));
    for (auto _ : state) {
        auto text = kx71r::describe_frame(one.frame);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DescribeFrame)->DenseRange(0, 3);

void BM_DescribeFrameMix(benchmark::State& state) {
    const auto frames = representative_frames();
    for (auto _ : state) {
        for (const auto& f : frames) {
            auto text = kx71r::describe_frame(f.frame);
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}
BENCHMARK(BM_DescribeFrameMix);

// One request/confirmation per iteration against the simulated tester over a
// pseudo-terminal: the host's whole path (encode, write, reader thread,
// parse, hand-over, wake-up). Each request is timed on its own, so the
// counters are the median and the 99th percentile of single requests.
void BM_RequestRoundTrip(benchmark::State& state) {
    tester_sim::TesterSim sim;
    auto device = kx71r::Device::open(sim.path(), nullptr);
    if (!device) {
        state.SkipWithError(device.error().message().c_str());
        return;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = device.value().request(kx71r::Endpoint::Idle, {});
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!reply) {
            state.SkipWithError(reply.error().message().c_str());
            break;
        }
    }
    device.value().close();
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
