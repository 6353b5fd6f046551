// The helper is a fork of a threaded process, so it only sleeps, polls and
// signals (all async-signal-safe) and ends with _exit. It inherits the test's
// signal handlers: a signal that one of them catches interrupts its waits,
// which it then takes up again for the time left.
//
// The quit channel is a socket pair rather than a pipe: the helper may have
// ended before the pauser is destroyed (killed with the test's process group,
// or by a test), and a socket can be written with MSG_NOSIGNAL, where a write
// to a pipe without a reader raises SIGPIPE and ends the test.
#include "kx71r/testing/process_pauser.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

namespace kx71r::testing {
namespace {

using Clock = std::chrono::steady_clock;

void sleep_for(std::chrono::milliseconds d) noexcept {
    timespec left{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1'000'000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// True when the quit socket became readable (or its other end closed) within `d`.
bool quit_within(int fd, std::chrono::milliseconds d) noexcept {
    const auto until = Clock::now() + d;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd quit{fd, POLLIN, 0};
        const int ready = ::poll(&quit, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // nothing left to wait on: end rather than pause blindly
    }
}

}  // namespace

ProcessPauser::ProcessPauser(std::chrono::milliseconds stop, std::chrono::milliseconds every) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<unsigned>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                          -1, 0);
    if (shared == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    count_ = new (shared) std::atomic<unsigned>(0);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        const int error = errno;
        ::munmap(shared, sizeof(std::atomic<unsigned>));
        throw std::system_error(error, std::generic_category(), "socketpair");
    }
    const pid_t target = ::getpid();
    helper_ = ::fork();
    if (helper_ < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        ::munmap(shared, sizeof(std::atomic<unsigned>));
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (helper_ == 0) {
        ::close(fds[1]);
        const auto running = every > stop ? every - stop : std::chrono::milliseconds{1};
        for (;;) {
            // The quit request is looked at only while the target runs, so
            // the last thing the helper does to it is always a continue.
            if (quit_within(fds[0], running)) _exit(0);
            if (::kill(target, SIGSTOP) != 0) _exit(0);
            count_->fetch_add(1, std::memory_order_relaxed);
            sleep_for(stop);
            ::kill(target, SIGCONT);
        }
    }
    ::close(fds[0]);
    quit_fd_ = fds[1];
}

ProcessPauser::~ProcessPauser() {
    // A byte as well as the close: a forked copy of the test may hold the
    // socket's other end open, and then the close alone says nothing. A
    // helper that has already ended leaves nobody to read it (EPIPE).
    const char quit = 'q';
    [[maybe_unused]] const auto n = ::send(quit_fd_, &quit, 1, MSG_NOSIGNAL);
    ::close(quit_fd_);
    int status = 0;
    while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
    }
    count_->~atomic();
    ::munmap(count_, sizeof(std::atomic<unsigned>));
}

unsigned ProcessPauser::stops() const noexcept { return count_->load(std::memory_order_relaxed); }

}  // namespace kx71r::testing
