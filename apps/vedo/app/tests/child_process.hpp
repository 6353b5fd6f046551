// A child process for the window tests: started with changes to the
// environment, its standard output and error read as lines on a thread of
// the test, waited for with a time limit and killed when it overstays.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx71r/testing/child_process.hpp"

namespace vedo::test {

class ChildProcess {
public:
    // Environment entries mapped to nullopt are removed.
    ChildProcess(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
                 const std::vector<std::string>& args = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return child_.pid(); }
    // CLOCK_MONOTONIC just before the fork, in nanoseconds.
    long long started_ns() const noexcept { return child_.started_ns(); }

    // The first output line for which `match` is true, waiting for it.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout);
    // The first line that starts with `prefix`, without it.
    std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout);
    std::vector<std::string> lines() const;
    // Waits until the output has ended: the child and every process that
    // shares its output are gone, and every line is in lines(). False after
    // the timeout.
    bool wait_output_end(std::chrono::milliseconds timeout);
    std::string output() const;  // every line so far, joined

    // The wait status (as waitpid gives it), or nothing after the timeout;
    // then the child is killed.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    void read_output(int fd);

    kx71r::testing::ChildProcess child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

long long monotonic_ns();

// Resident set size in KiB of a process (VmRSS), 0 when it is gone.
long resident_kib(pid_t pid);
// Every process whose parent chain leads to `pid` (not `pid` itself).
std::vector<pid_t> descendants(pid_t pid);

// The median of the readings that were taken (NaN marks one that was not),
// for the measures; 0 when there are none.
double median(std::vector<double> values);

}  // namespace vedo::test
