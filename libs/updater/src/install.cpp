// Atomic replacement of the running executable.
#include "install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <string>
#include <type_traits>
#include <vector>

#include "archive.hpp"
#include "kx71r/os_error.hpp"

namespace kx71r::updater::detail {

namespace {

std::string package_manager_text(const std::filesystem::path& folder) {
    return "this copy of the program cannot update itself: its folder " + folder.string() +
           " is not writable by your user account (a system-wide install). Update it through the system's "
           "package manager instead.";
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// What this build is, as an ELF header says it.
using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
constexpr unsigned char NATIVE_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char NATIVE_DATA = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr unsigned NATIVE_MACHINE = EM_X86_64;
constexpr const char* NATIVE_NAME = "x86_64";
#elif defined(__aarch64__)
constexpr unsigned NATIVE_MACHINE = EM_AARCH64;
constexpr const char* NATIVE_NAME = "aarch64";
#elif defined(__arm__)
constexpr unsigned NATIVE_MACHINE = EM_ARM;
constexpr const char* NATIVE_NAME = "armv7";
#elif defined(__i386__)
constexpr unsigned NATIVE_MACHINE = EM_386;
constexpr const char* NATIVE_NAME = "i686";
#elif defined(__riscv)
constexpr unsigned NATIVE_MACHINE = EM_RISCV;
constexpr const char* NATIVE_NAME = "riscv64";
#else
#error "unknown target architecture"
#endif

// A signed package can still hold the wrong program (another machine's
// build, a script, a library): installed, it would replace a working
// program with one that does not start, and the restart would find out.
Result<void, std::string> check_native_program(int fd, std::string_view entry) {
    Ehdr h{};
    const ssize_t n = ::pread(fd, &h, sizeof h, 0);
    if (n < 0) return Err(std::string("cannot read the new program: ") + std::strerror(errno));
    const bool native = static_cast<std::size_t>(n) == sizeof h && std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 &&
                        h.e_ident[EI_CLASS] == NATIVE_CLASS && h.e_ident[EI_DATA] == NATIVE_DATA &&
                        h.e_ident[EI_VERSION] == EV_CURRENT && h.e_version == EV_CURRENT &&
                        (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == NATIVE_MACHINE;
    if (native) return {};
    return Err("the update package's " + std::string(entry) + " is not a program for this computer (a Linux " +
               NATIVE_NAME + " executable). Nothing was installed; try again later.");
}

// What a program wrote and how it ended.
struct Output {
    int status = 0;          // as waitpid gives it
    bool timed_out = false;  // killed at its time limit; status is then the kill's
    std::string out;
    std::string err;
};

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The descriptors and spawn settings of one run, released however it ends.
struct Spawn {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int pidfd = -1;
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_made = false;
    bool attr_made = false;

    Spawn() = default;
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
    ~Spawn() {
        if (attr_made) ::posix_spawnattr_destroy(&attr);
        if (actions_made) ::posix_spawn_file_actions_destroy(&actions);
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &pidfd}) close_fd(*fd);
    }

    // Nothing on the child's input, its two output streams into the pipes,
    // and its signals as a shell would start it with: the calling thread may
    // block signals or ignore SIGPIPE. The first error number, or 0.
    int prepare() {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
        if (const int e = ::posix_spawn_file_actions_init(&actions)) return e;
        actions_made = true;
        if (const int e = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
            return e;
        }
        if (const int e = ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO)) return e;
        if (const int e = ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO)) return e;
        if (const int e = ::posix_spawnattr_init(&attr)) return e;
        attr_made = true;
        sigset_t none;
        sigemptyset(&none);
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        if (const int e = ::posix_spawnattr_setsigmask(&attr, &none)) return e;
        if (const int e = ::posix_spawnattr_setsigdefault(&attr, &pipe_signal)) return e;
        return ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

// Kills the child and waits for it: it leaves neither a process nor a zombie.
void kill_and_reap(pid_t pid, int& status) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs `program` (a path, never looked up in PATH) with the arguments as
// they are (no shell reads them), nothing on its input, and both its output
// streams collected, for at most `time_limit`; past it the program is killed
// and reaped, and what it wrote so far is kept. The error number when it
// could not be started (ENOENT: no such program).
Result<Output, int> run_program(const std::string& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds time_limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + time_limit;
    Spawn spawn;
    if (const int e = spawn.prepare()) return Err(e);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int e = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ)) {
        return Err(e);
    }
    close_fd(spawn.out_pipe[1]);
    close_fd(spawn.err_pipe[1]);

    Output output;
    // The child's end is a readable pidfd: the wait for it shares the poll,
    // and so the time limit, with the reads.
    // By its system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open
    // without C linkage.
    spawn.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (spawn.pidfd < 0) {
        const int error = errno;
        kill_and_reap(pid, output.status);
        return Err(error);
    }
    pollfd fds[3] = {{spawn.out_pipe[0], POLLIN, 0}, {spawn.err_pipe[0], POLLIN, 0}, {spawn.pidfd, POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int waiting = 3;
    while (waiting > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            output.timed_out = true;
            break;
        }
        const auto wait_ms = std::min<std::chrono::milliseconds::rep>(left.count(), 60'000);
        if (::poll(fds, 3, static_cast<int>(wait_ms)) < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            kill_and_reap(pid, output.status);
            return Err(error);
        }
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (i == 2) {  // the child has ended; waitpid below collects it
                fds[i].fd = -1;
                --waiting;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --waiting;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (output.timed_out) {
        kill_and_reap(pid, output.status);
        return output;
    }
    while (::waitpid(pid, &output.status, 0) < 0) {
        if (errno != EINTR) return Err(errno);
    }
    return output;
}

// "10 s", "200 ms": a time limit as a reason gives it.
std::string time_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// A Debian package name, with or without its architecture ("libc6:amd64").
bool is_package_name(std::string_view name) {
    const auto colon = name.find(':');
    const std::string_view package = name.substr(0, colon);
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (package.size() < 2 || !lower_or_digit(package.front())) return false;
    for (const char c : package) {
        if (!lower_or_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    if (colon == std::string_view::npos) return true;
    const std::string_view arch = name.substr(colon + 1);
    if (arch.empty()) return false;
    for (const char c : arch) {
        if (!lower_or_digit(c) && c != '-') return false;
    }
    return true;
}

// The first package of a "package[, package...]: path" line for exactly
// `path`. Diversion lines ("diversion by x from: path") name no owner.
std::optional<std::string> owner_in_line(std::string_view line, const std::string& path) {
    const std::string tail = ": " + path;
    if (line.size() <= tail.size() || !line.ends_with(tail)) return std::nullopt;
    const std::string_view packages = line.substr(0, line.size() - tail.size());
    std::optional<std::string> first;
    std::size_t start = 0;
    while (true) {
        const auto comma = packages.find(", ", start);
        const std::string_view name = packages.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (!is_package_name(name)) return std::nullopt;
        if (!first) first = std::string(name.substr(0, name.find(':')));
        if (comma == std::string_view::npos) break;
        start = comma + 2;
    }
    return first;
}

}  // namespace

std::string dpkg_pattern(const std::string& path) {
    std::string pattern;
    for (const char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

Result<std::optional<std::string>, std::string> owning_package(const std::filesystem::path& executable,
                                                               const DpkgQuery& dpkg_query) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> paths;
    // A path that is not absolute would be a substring pattern to dpkg.
    const fs::path absolute = fs::absolute(executable, ec);
    paths.push_back((ec ? executable : absolute).lexically_normal().string());
    const fs::path canonical = fs::weakly_canonical(executable, ec);
    if (!ec && canonical.string() != paths.front()) paths.push_back(canonical.string());

    const std::string program = dpkg_query.program.string();
    std::vector<std::string> arguments = {"-S", "--"};
    for (const auto& path : paths) arguments.push_back(dpkg_pattern(path));
    auto ran = run_program(program, arguments, dpkg_query.time_limit);
    if (!ran) {
        if (ran.error() == ENOENT) return std::optional<std::string>();  // no dpkg on this system
        return Err("cannot run " + program + ": " + os_error_text(ran.error()));
    }
    const Output& output = ran.value();
    if (output.timed_out) {
        return Err(program + " gave no answer within " + time_text(dpkg_query.time_limit) + " and was stopped");
    }
    // 1 is "no path found" for one path or both; the other may still be found.
    const bool answered =
        WIFEXITED(output.status) && (WEXITSTATUS(output.status) == 0 || WEXITSTATUS(output.status) == 1);
    if (!answered) {
        std::string why = WIFEXITED(output.status) ? "ended with status " + std::to_string(WEXITSTATUS(output.status))
                                                   : "was ended by signal " + std::to_string(WTERMSIG(output.status));
        std::string said = output.err;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        if (!said.empty()) why += ": " + said;
        return Err(program + " " + why);
    }
    std::istringstream lines(output.out);
    for (std::string line; std::getline(lines, line);) {
        for (const auto& path : paths) {
            if (auto package = owner_in_line(line, path)) return package;
        }
    }
    return std::optional<std::string>();
}

Result<void, std::string> check_replaceable(const std::filesystem::path& executable, const DpkgQuery& dpkg_query) {
    const auto folder = executable.parent_path();
    if (::access(folder.c_str(), W_OK) != 0) {
        if (is_permission_error(errno)) return Err(package_manager_text(folder));
        return Err("cannot reach the program's folder " + folder.string() + ": " + std::strerror(errno));
    }
    auto package = owning_package(executable, dpkg_query);
    if (!package) {
        return Err("this copy of the program cannot update itself: the system's package manager could not say "
                   "whether it installed " + executable.string() + " (" + package.error() +
                   "). Nothing was installed.");
    }
    if (package.value()) {
        return Err("this copy of the program cannot update itself: " + executable.string() +
                   " belongs to the package " + *package.value() +
                   ". Update it through the system's package manager instead.");
    }
    return {};
}

Result<void, std::string> install_from_archive(int archive_fd, std::string_view entry,
                                               const std::filesystem::path& executable, std::uint64_t max_bytes) {
    const auto folder = executable.parent_path();
    std::string temp = (folder / ('.' + executable.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (is_permission_error(errno)) return Err(package_manager_text(folder));
        return Err("cannot write into " + folder.string() + ": " + std::strerror(errno));
    }
    const auto fail = [&](std::string why) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Err(std::move(why));
    };
    if (auto r = extract_entry(archive_fd, entry, fd, max_bytes); !r) return fail(r.error());
    if (auto r = check_native_program(fd, entry); !r) return fail(r.error());
    // The new program keeps the old one's permission bits.
    struct stat old {};
    const mode_t mode = ::stat(executable.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
    if (::fchmod(fd, mode) != 0) return fail(std::string("cannot set the new program's mode: ") + std::strerror(errno));
    if (::fsync(fd) != 0) return fail(std::string("cannot sync the new program: ") + std::strerror(errno));
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return Err(std::string("cannot write the new program: ") + std::strerror(errno));
    }
    if (::rename(temp.c_str(), executable.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return Err("cannot replace " + executable.string() + ": " + std::strerror(error));
    }
    // The rename itself is durable only once the folder is synced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace kx71r::updater::detail
