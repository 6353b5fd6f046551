// A child process of a test: a program started with its arguments, or a
// function run in a forked copy of the test; its environment changed, its
// standard streams on pipes or files, dropped to an unprivileged user on
// request; waited for with its wait status, signalled, and killed when the
// test lets go of it while it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx71r::testing {

struct ChildOptions {
    // Entries "NAME=value" set in the child's environment over this
    // process's entries of that name.
    std::vector<std::string> env;
    // Names removed from the child's environment.
    std::vector<std::string> unset_env;
    // Drops to uid and gid 65534 (nobody) before the program or the function
    // runs; needs root. A child that cannot drop ends with 125.
    bool as_nobody = false;
    // Standard input from a pipe that write_input() and close_input() feed;
    // otherwise this process's.
    bool input_pipe = false;
    // Standard output into a pipe that read_output() or output_fd() read.
    bool output_pipe = false;
    // Standard output into this file, made or emptied (when not piped).
    std::filesystem::path output_file;
    // Standard error where standard output goes.
    bool error_to_output = false;
    // Standard error into this file, made or emptied (when not with output).
    std::filesystem::path error_file;
    // The program keeps none of the test's descriptors above standard error
    // (an X connection, a simulated tester's port) past the exec.
    bool close_descriptors = false;
};

class ChildProcess {
public:
    // Runs argv[0], looked up in PATH when it names no folder, with argv as
    // its arguments.
    static ChildProcess start(const std::vector<std::string>& argv, const ChildOptions& options = {});
    // Runs `body` in a forked copy of this process, which then ends with what
    // it returns (126 when it throws) without running the test's destructors
    // or exit handlers.
    static ChildProcess start_function(const std::function<int()>& body, const ChildOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and waits for a child that has not been waited for.
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // CLOCK_MONOTONIC just before the fork, in nanoseconds.
    long long started_ns() const noexcept { return started_ns_; }

    // Writes all of `bytes` to the input pipe; false when it could not.
    bool write_input(std::string_view bytes) const;
    // Closes the input pipe: the child reads the end of its input.
    void close_input();
    // The reading end of the output pipe (-1 without one); it stays this
    // object's to close.
    int output_fd() const noexcept { return output_fd_; }
    // Everything that comes through the output pipe until every process
    // that holds it has closed it.
    std::string read_output() const;

    // Waits for the end; the wait status (as waitpid gives it).
    int wait();
    // The wait status, or nothing while the child still runs after `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // The wait status once the child has been waited for.
    std::optional<int> status() const noexcept { return status_; }
    // Sends `signal_number` unless the child has been waited for.
    void signal(int signal_number) const;
    // Sends SIGKILL unless the child has been waited for, and waits; the
    // wait status.
    int kill();

private:
    ChildProcess() = default;
    static ChildProcess launch(const std::vector<std::string>* argv, const std::function<int()>* body,
                               const ChildOptions& options);
    void close_all() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    long long started_ns_ = 0;
    std::optional<int> status_;
};

}  // namespace kx71r::testing
