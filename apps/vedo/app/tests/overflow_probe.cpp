// Runs off a stack on purpose, for the stack-overflow report's test:
//   vedo_overflow_probe main|thread|unregistered|fault|reader|worker|blocking
// main: on the main thread; thread: on a registered thread named
// "probe-worker"; unregistered: on a thread that never registered; fault: a
// plain invalid access on the main thread (no overflow); reader, worker,
// blocking: on the threads the program starts, inside the sink of a device
// open on a simulated tester, a command task and a blocking job.
#include <pthread.h>
#include <unistd.h>
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <asio/post.hpp>

#include "kx71r/device.hpp"
#include "kx71r/testing/manual_link_clock.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/app.hpp"
#include "vedo/runtime.hpp"
#include "vedo/stack_overflow.hpp"

namespace {

// Each level keeps a buffer alive across the call, so the compiler can
// neither drop the frames nor turn the recursion into a loop.
int recurse(int depth) {
    if (depth == INT_MAX) return 0;
    volatile char buffer[1024];
    buffer[0] = static_cast<char>(depth);
    const int below = recurse(depth + 1);
    return below + buffer[0];
}

void* worker(void*) {
    ::pthread_setname_np(::pthread_self(), "probe-worker");
    vedo::register_thread_for_overflow_report("probe-worker", vedo::STACK_GUARANTEE);
    std::printf("%d\n", recurse(0));
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    vedo::install_stack_overflow_report();
    vedo::register_thread_for_overflow_report("main", vedo::STACK_GUARANTEE);
    const std::string mode = argv[1];
    if (mode == "main") return recurse(0);
    if (mode == "thread") {
        pthread_t thread{};
        ::pthread_create(&thread, nullptr, worker, nullptr);
        ::pthread_join(thread, nullptr);
    }
    if (mode == "unregistered") {
        std::thread([] { std::printf("%d\n", recurse(0)); }).join();
    }
    if (mode == "reader") {
        tester_sim::TesterSim sim;
        // Only the reader thread sees received frames; the identify exchange
        // of the open brings the first. On a link clock that never moves, the
        // open waits for that reply however long this process is held up.
        using Sink = std::function<void(kx71r::LinkEvent)>;
        kx71r::LinkSettings frozen;
        frozen.clock = std::make_shared<kx71r::testing::ManualLinkClock>();
        auto opened = kx71r::Device::open(sim.path(), std::make_shared<const Sink>([](kx71r::LinkEvent event) {
            if (event.is<kx71r::LinkEvent::RawFrame>() && event.as<kx71r::LinkEvent::RawFrame>().rx) {
                std::printf("%d\n", recurse(0));
            }
        }), frozen);
        ::pause();
    }
    if (mode == "worker") {
        asio::post(vedo::workers(), [] { std::printf("%d\n", recurse(0)); });
        ::pause();
    }
    if (mode == "blocking") {
        vedo::blocking_pool().submit([] { std::printf("%d\n", recurse(0)); });
        ::pause();
    }
    if (mode == "fault") {
        // A page that may not be read, far from any stack.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return *static_cast<volatile int*>(page);
    }
    return 3;
}
