// Runs off a stack on purpose, for the stack-overflow report's test:
//   vedo_overflow_probe main|thread|unregistered|fault
// main: on the main thread; thread: on a registered thread named
// "probe-worker"; unregistered: on a thread that never registered; fault: a
// plain invalid access on the main thread (no overflow).
#include <pthread.h>
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vedo/app.hpp"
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
    if (mode == "fault") {
        // A page that may not be read, far from any stack.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return *static_cast<volatile int*>(page);
    }
    return 3;
}
