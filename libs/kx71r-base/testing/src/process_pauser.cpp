// The helper is a fork of a threaded process, so it only sleeps, polls and
// signals (all async-signal-safe) and ends with _exit.
#include "kx71r/testing/process_pauser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kx71r::testing {
namespace {

void sleep_for(std::chrono::milliseconds d) noexcept {
    timespec left{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1'000'000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

ProcessPauser::ProcessPauser(std::chrono::milliseconds stop, std::chrono::milliseconds every) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    const pid_t target = ::getpid();
    helper_ = ::fork();
    if (helper_ < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (helper_ == 0) {
        ::close(fds[1]);
        const auto running = every > stop ? every - stop : std::chrono::milliseconds{1};
        for (;;) {
            // The quit request is looked at only while the target runs, so
            // the last thing the helper does to it is always a continue.
            pollfd quit{fds[0], POLLIN, 0};
            if (::poll(&quit, 1, static_cast<int>(running.count())) != 0) _exit(0);
            if (::kill(target, SIGSTOP) != 0) _exit(0);
            sleep_for(stop);
            ::kill(target, SIGCONT);
        }
    }
    ::close(fds[0]);
    quit_fd_ = fds[1];
}

ProcessPauser::~ProcessPauser() {
    // A byte as well as the close: a forked copy of the test may hold the
    // pipe's other end open, and then the close alone says nothing.
    const char quit = 'q';
    [[maybe_unused]] const auto n = ::write(quit_fd_, &quit, 1);
    ::close(quit_fd_);
    int status = 0;
    while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kx71r::testing
