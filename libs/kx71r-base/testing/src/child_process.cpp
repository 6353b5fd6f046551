#include "kx71r/testing/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace kx71r::testing {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the options' changes.
std::vector<std::string> child_environment(const ChildOptions& options) {
    const auto changed = [&options](std::string_view name) {
        return std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end() ||
               std::any_of(options.env.begin(), options.env.end(),
                           [name](const std::string& set) { return name_of(set) == name; });
    };
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!changed(name_of(*entry))) entries.emplace_back(*entry);
    }
    entries.insert(entries.end(), options.env.begin(), options.env.end());
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// The descriptors made for one child; what the parent does not keep is
// closed when this goes.
struct Descriptors {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int output_file = -1;
    int error_file = -1;

    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
        for (int fd : {input[0], input[1], output[0], output[1], output_file, error_file}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // Hands one over: it is no longer closed here.
    static int take(int& fd) { return std::exchange(fd, -1); }
};

int open_for_writing(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("open " + file.string());
    return fd;
}

// In the child between the fork and the exec or the function: only calls
// that are safe after a fork of a process with threads.
void set_up_child(const ChildOptions& options, const Descriptors& fds) {
    if (fds.input[0] >= 0) ::dup2(fds.input[0], STDIN_FILENO);
    if (fds.output[1] >= 0) {
        ::dup2(fds.output[1], STDOUT_FILENO);
    } else if (fds.output_file >= 0) {
        ::dup2(fds.output_file, STDOUT_FILENO);
    }
    if (options.error_to_output) {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
    } else if (fds.error_file >= 0) {
        ::dup2(fds.error_file, STDERR_FILENO);
    }
    for (int fd : {fds.input[0], fds.input[1], fds.output[0], fds.output[1], fds.output_file, fds.error_file}) {
        if (fd > STDERR_FILENO) ::close(fd);
    }
    if (options.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(125);
    }
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    return launch(&argv, nullptr, options);
}

ChildProcess ChildProcess::start_function(const std::function<int()>& body, const ChildOptions& options) {
    return launch(nullptr, &body, options);
}

ChildProcess ChildProcess::launch(const std::vector<std::string>* argv, const std::function<int()>* body,
                                  const ChildOptions& options) {
    // Everything is prepared before the fork: the test process has threads.
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp = pointers(env);
    std::vector<std::string> args = argv != nullptr ? *argv : std::vector<std::string>{};
    std::vector<char*> argp = pointers(args);

    Descriptors fds;
    if (options.input_pipe && ::pipe2(fds.input, O_CLOEXEC) != 0) throw_errno("pipe");
    if (options.output_pipe && ::pipe2(fds.output, O_CLOEXEC) != 0) throw_errno("pipe");
    if (!options.output_pipe && !options.output_file.empty()) fds.output_file = open_for_writing(options.output_file);
    if (!options.error_to_output && !options.error_file.empty()) fds.error_file = open_for_writing(options.error_file);

    ChildProcess child;
    child.started_ns_ = monotonic_ns();
    child.pid_ = ::fork();
    if (child.pid_ < 0) throw_errno("fork");
    if (child.pid_ == 0) {
        set_up_child(options, fds);
        if (body == nullptr) {
            if (options.close_descriptors) ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execvpe(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        int code = 126;
        try {
            code = (*body)();
        } catch (...) {
        }
        ::_exit(code);
    }
    // Called directly: the C library's header of the wrapper is not usable
    // from C++ everywhere.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
    child.input_fd_ = Descriptors::take(fds.input[1]);
    child.output_fd_ = Descriptors::take(fds.output[0]);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      input_fd_(std::exchange(other.input_fd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      started_ns_(other.started_ns_),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_all();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        input_fd_ = std::exchange(other.input_fd_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        started_ns_ = other.started_ns_;
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { close_all(); }

void ChildProcess::close_all() noexcept {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (int* fd : {&pidfd_, &input_fd_, &output_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    pid_ = -1;
    status_.reset();
}

bool ChildProcess::write_input(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = input_fd_ >= 0 ? ::write(input_fd_, bytes.data(), bytes.size()) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProcess::close_input() {
    if (input_fd_ >= 0) ::close(input_fd_);
    input_fd_ = -1;
}

std::string ChildProcess::read_output() const {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = output_fd_ >= 0 ? ::read(output_fd_, buffer, sizeof buffer) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

int ChildProcess::wait() {
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid");
    }
    status_ = status;
    return status;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done < 0 && errno != EINTR) throw_errno("waitpid");
        if (done == pid_) {
            status_ = status;
            break;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // The pidfd becomes readable when the child ends; without one
        // (an older kernel) the wait looks again every 20 ms.
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (pidfd_ >= 0) {
            pollfd ended{pidfd_, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(std::min<long long>(left_ms, INT_MAX)));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(left_ms),
                                                                            std::chrono::milliseconds(20)));
        }
    }
    return status_;
}

void ChildProcess::signal(int signal_number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

int ChildProcess::kill() {
    signal(SIGKILL);
    return wait();
}

}  // namespace kx71r::testing
