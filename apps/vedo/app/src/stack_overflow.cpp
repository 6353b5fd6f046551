// The stack-overflow report. The handler runs on the faulting thread's
// alternate signal stack, writes with write(2) only, and then lets the fault
// repeat with the default action, so the process dies the way it would have
// without it. Faults that are not an overflow of a registered thread's stack
// pass straight on.
#include "vedo/stack_overflow.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kx71r/thread_start.hpp"
#include "vedo/app.hpp"

namespace vedo {

namespace {

// The main thread's stack grows on demand; the kernel keeps a gap of this
// many bytes below its lowest possible address, and a fault in it is an
// overflow as well.
constexpr std::uintptr_t MAIN_STACK_GAP = 1u << 20;
// Below another thread's stack lies its guard, often a single page; a frame
// larger than that steps over it and faults in whatever is unmapped beneath,
// so faults this far below the stack count as its overflow too.
constexpr std::uintptr_t THREAD_STACK_REACH = 64u << 10;

struct ThreadRecord {
    bool registered = false;
    char name[THREAD_NAME_KEPT + 1] = {};
    std::uintptr_t guard_low = 0;
    std::uintptr_t guard_high = 0;
};

// Recorded at registration; read in the handler (initial-exec TLS of the
// executable, safe to touch there).
thread_local ThreadRecord current;

// The alternate stack goes with its thread: the blocking pool's threads come
// and go for as long as the program runs.
struct AlternateStack {
    void* base = nullptr;
    std::size_t length = 0;

    ~AlternateStack() {
        if (base == nullptr) return;
        current.registered = false;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) == 0) ::munmap(base, length);
    }
};
thread_local AlternateStack alternate_stack;

void on_thread_start(const char* name) noexcept { register_thread_for_overflow_report(name, STACK_GUARANTEE); }

void write_text(const char* text) noexcept {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void on_fault(int signal_number, siginfo_t* info, void*) noexcept {
    const int saved_errno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (current.registered && address >= current.guard_low && address < current.guard_high) {
        write_text("\nthread '");
        write_text(current.name);
        write_text("' has overflowed its stack\nfatal runtime error: stack overflow\n");
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    // A fault repeats when the handler returns; a signal that was sent does
    // not, so it is sent again.
    if (info->si_code <= 0) ::raise(signal_number);
    errno = saved_errno;
}

}  // namespace

void install_stack_overflow_report() noexcept {
    kx71r::set_thread_start_hook(&on_thread_start);
    for (int signal_number : {SIGSEGV, SIGBUS}) {
        struct sigaction old {};
        // A handler that is already there (a sanitizer's) is left alone.
        if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

void register_thread_for_overflow_report(const char* name, std::size_t reserve) noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (alternate_stack.base == nullptr) {
        const auto minimum = static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ));
        std::size_t size = std::max(reserve, minimum);
        size = (size + page - 1) / page * page;
        // One more page below, never writable: an overflow of the handler
        // itself then faults instead of running into other memory.
        void* base =
            ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return;
        ::mprotect(base, page, PROT_NONE);
        stack_t alternate{};
        alternate.ss_sp = static_cast<char*>(base) + page;
        alternate.ss_size = size;
        if (::sigaltstack(&alternate, nullptr) != 0) {
            ::munmap(base, size + page);
            return;
        }
        alternate_stack.base = base;
        alternate_stack.length = size + page;
    }

    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    void* stack = nullptr;
    std::size_t stack_size = 0;
    std::size_t guard = 0;
    ::pthread_attr_getstack(&attr, &stack, &stack_size);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
    const auto low = reinterpret_cast<std::uintptr_t>(stack);
    const std::uintptr_t below = ::getpid() == ::gettid() ? MAIN_STACK_GAP : std::max<std::uintptr_t>({guard, page, THREAD_STACK_REACH});

    std::strncpy(current.name, name, sizeof current.name - 1);
    current.guard_low = low > below ? low - below : 0;
    current.guard_high = low + page;
    current.registered = true;
}

}  // namespace vedo
