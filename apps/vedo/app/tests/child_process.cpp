// Child processes of the window tests.
#include "child_process.hpp"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vedo::test {

// Reads the same clock as ChildProcess::started_ns, so the two can be subtracted to time a start.
long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

namespace {

kx71r::testing::ChildProcess start_child(const std::string& program,
                                         const std::map<std::string, std::optional<std::string>>& env,
                                         const std::vector<std::string>& args) {
    kx71r::testing::ChildOptions options;
    for (const auto& [key, value] : env) {
        // An empty string is still a value: the entry "A" mapped to "" is passed on as "A=", while
        // nullopt takes A out of the environment.
        if (value) {
            options.env.push_back(key + "=" + *value);
        } else {
            options.unset_env.push_back(key);
        }
    }
    options.output_pipe = true;
    options.error_to_output = true;
    // The test's own descriptors (its X connection, a simulated tester)
    // are not the child's business.
    options.close_descriptors = true;
    // By convention argv[0] is the program itself; the caller's arguments follow from argv[1].
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return kx71r::testing::ChildProcess::start(argv, options);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
                           const std::vector<std::string>& args)
    : child_(start_child(program, env, args)) {
    // Started in the body, not the initializer list: reader_ is declared before mutex_, changed_
    // and lines_, which the thread uses, so they must be constructed first.
    reader_ = std::thread([this, fd = child_.output_fd()] { read_output(fd); });
}

ChildProcess::~ChildProcess() {
    // The kill comes before the join because the reader leaves its loop only when read() reports
    // the end of the pipe or an error. The join must precede the members' destruction, since the
    // thread still uses them.
    child_.kill();
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        // A read may end in mid-line or hold several lines. From "ab\ncd", "ab" is published and
        // "cd" stays in pending until its newline arrives.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Children of the child (the webview's helper processes) may hold the
    // pipe a little longer; what they write still ends up here.
    if (!pending.empty()) lines_.push_back(pending);
    eof_ = true;
    changed_.notify_all();
}

// Scans from the first line ever read, so output that came before the call counts and a repeated
// call finds the same line again. `match` runs with mutex_ held and must not call lines() or
// output(), which lock it too.
std::optional<std::string> ChildProcess::wait_line(const std::function<bool(const std::string&)>& match,
                                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < lines_.size(); ++seen) {
            if (match(lines_[seen])) return lines_[seen];
        }
        // Tested only after the scan, so the last lines are still matched when the output has
        // already ended.
        if (eof_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A line may have been added while the wait was timing out, so the remaining ones get
            // a last look.
            for (; seen < lines_.size(); ++seen) {
                if (match(lines_[seen])) return lines_[seen];
            }
            return std::nullopt;
        }
    }
}

std::optional<std::string> ChildProcess::wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto found = wait_line([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
    if (!found) return std::nullopt;
    return found->substr(prefix.size());
}

bool ChildProcess::wait_output_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return eof_; });
}

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::output() const {
    std::string out;
    // The lock is taken inside lines(); holding it here as well would deadlock, as mutex_ is not
    // recursive.
    for (const auto& l : lines()) out += l + "\n";
    return out;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (child_.status()) return child_.status();
    if (auto status = child_.wait_for(timeout)) return status;
    child_.kill();
    return std::nullopt;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The 6 skips "VmRSS:"; strtol then passes the blanks and stops at the unit, so "VmRSS:
        // 1234 kB" gives 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            const pid_t p = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            // Names in /proc that are not process numbers, such as "self", convert to 0 and are
            // skipped.
            if (p <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string text;
            std::getline(stat, text);
            // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
            const auto close = text.rfind(')');
            // A process that ended after the directory was read leaves the text empty.
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 1));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            parent[p] = static_cast<pid_t>(ppid);
        }
        ::closedir(dir);
    }
    std::vector<pid_t> out;
    for (const auto& [p, pp] : parent) {
        // Climbs from each process towards the root. With parents 30→20→10 and pid 10, both 20 and
        // 30 are kept. The climb ends at process 1 or at a parent that was not recorded, so an
        // orphan adopted by process 1 is not found.
        for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == pid) {
                out.push_back(p);
                break;
            }
        }
    }
    return out;
}

double median(std::vector<double> values) {
    // NaN goes first because it has no place in the order std::sort relies on. {4, NaN, 1} becomes
    // {1, 4}, with median 2.5.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace vedo::test
