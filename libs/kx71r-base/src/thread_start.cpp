#include "kx71r/thread_start.hpp"

#include <atomic>

namespace kx71r {

namespace {
std::atomic<ThreadStartHook> hook{nullptr};
}  // namespace

void set_thread_start_hook(ThreadStartHook h) noexcept { hook.store(h); }

void thread_started(const char* name) noexcept {
    if (const ThreadStartHook h = hook.load()) h(name);
}

}  // namespace kx71r
