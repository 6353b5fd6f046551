// tester-sim: the simulated tester as a program, for scripts, the loopback
// host and browser tests. Prints the pty path as its first stdout line, then
// takes one command per stdin line and answers each with one stdout line;
// everything the host sends is logged to stderr.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tester_sim/tester_sim.hpp"

namespace {

using tester_sim::Behaviour;
using tester_sim::TesterSim;

// Goes to stdout for --help and the help command, and to stderr after an unknown option. Nothing
// derives it from the code, so a change to parse_args(), apply_setting() or run_command() needs
// the matching edit here. It ends in a newline, so the prints that use it add none.
constexpr std::string_view USAGE = R"(usage: tester-sim [options]
  --version X.Y.Z      firmware version in the identify reply (default 1.2.0)
  --id-reply MODE      echo | no-echo | wrong-echo | short-version
  --silent             answer no request
  --late MS            confirm each request MS milliseconds late
  --garbage            junk bytes before every reply
  --bad-crc            replies with a wrong CRC
  --wrong-endpoint     confirm on the request's endpoint + 1
  --double-confirm     two confirmations per request
  --hang-up-on EP      hang up at the next request on EP (MES_STATIC, 0x04, ...)
  --result-delay MS    from confirmation to result event (default 5)
  --no-results         no result events after measurements
  --no-stdin           read no commands (run until SIGINT/SIGTERM)
  --exit-on-eof        end when stdin ends (default: keep running)
  --quiet              log nothing to stderr
commands (one per line; each answered by one stdout line, "ok ..." or "error: ..."):
  insert | remove | calib                 unsolicited events
  static | mech | cap PIN...              unsolicited result events
  raw HEX...                              raw bytes, e.g. raw 55 00 04 03 00 48 5C
  silent|garbage|bad-crc|wrong-endpoint|double-confirm|results on|off
  late MS | result-delay MS | version X.Y.Z | id-reply MODE | hang-up-on EP
  flood N [MS]                            N OnInsert frames (at most MS ms, default 10000)
  received                                number of frames received so far
  hangup | quit | help
)";

// Reads the whole of s as a decimal number, or as hex after 0x, and gives nothing for empty text,
// trailing characters or a value T cannot hold. For T = uint8_t, "0x1F" gives 31, while "256" and
// "12a" are refused; unsigned types also refuse a minus sign.
template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
    // checked as well as the error code.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<kx71r::FirmwareVersion> parse_version(std::string_view s) {
    std::array<std::uint8_t, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = s.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto v = number<std::uint8_t>(s.substr(0, dot));
        if (!v) return std::nullopt;
        parts[i] = *v;
        s = i < 2 ? s.substr(dot + 1) : std::string_view{};
    }
    return kx71r::FirmwareVersion{parts[0], parts[1], parts[2]};
}

std::optional<tester_sim::IdReply> parse_id_reply(std::string_view s) {
    if (s == "echo") return tester_sim::IdReply::Echo;
    if (s == "no-echo") return tester_sim::IdReply::NoEcho;
    if (s == "wrong-echo") return tester_sim::IdReply::WrongEcho;
    if (s == "short-version") return tester_sim::IdReply::ShortVersion;
    return std::nullopt;
}

// A wire name, a CamelCase name or a byte value.
std::optional<std::uint8_t> parse_endpoint(std::string_view s) {
    // Names are tried first, against every byte value that from_byte() accepts. Text that matches
    // no name falls through to number(), so any byte from 0 to 255 can be given, even one without
    // a named endpoint.
    for (unsigned v = 0; v < 256; ++v) {
        const auto ep = kx71r::Endpoint::from_byte(static_cast<std::uint8_t>(v));
        if (ep && (s == kx71r::endpoint_wire_name(*ep) || s == ep->name())) return ep->byte();
    }
    return number<std::uint8_t>(s);
}

std::optional<bool> parse_switch(std::string_view s) {
    if (s == "on") return true;
    if (s == "off") return false;
    return std::nullopt;
}

// Splits at any whitespace, so repeated spaces, tabs and the carriage return of a CRLF line end
// all disappear. A blank line gives an empty list.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

struct Options {
    Behaviour behaviour;
    bool read_stdin = true;
    // Has no effect when read_stdin is false, since the end of stdin is noticed only by reading
    // it.
    bool exit_on_eof = false;
    bool quiet = false;
    bool help = false;
};

// Applies one behaviour setting by name; shared by the options and the
// commands. Returns an error text, empty on success.
std::string apply_setting(Behaviour& b, std::string_view name, std::string_view arg) {
    // Both helpers write the field only after the argument has parsed, so a bad value leaves the
    // old setting in force.
    auto on_off = [&](bool& field) -> std::string {
        const auto v = parse_switch(arg);
        if (!v) return "expected on or off";
        field = *v;
        return {};
    };
    auto millis = [&](std::chrono::milliseconds& field) -> std::string {
        // Parsed as unsigned, so a negative delay is refused rather than stored.
        const auto v = number<unsigned>(arg);
        if (!v) return "expected milliseconds";
        field = std::chrono::milliseconds(*v);
        return {};
    };
    if (name == "silent") return on_off(b.silent);
    if (name == "garbage") return on_off(b.garbage);
    if (name == "bad-crc") return on_off(b.bad_crc);
    if (name == "wrong-endpoint") return on_off(b.wrong_endpoint);
    if (name == "double-confirm") return on_off(b.double_confirm);
    if (name == "results") return on_off(b.send_results);
    if (name == "late") return millis(b.late);
    if (name == "result-delay") return millis(b.result_delay);
    if (name == "version") {
        const auto v = parse_version(arg);
        if (!v) return "expected a version like 1.2.0";
        b.version = *v;
        return {};
    }
    if (name == "id-reply") {
        const auto v = parse_id_reply(arg);
        if (!v) return "expected echo, no-echo, wrong-echo or short-version";
        b.id_reply = *v;
        return {};
    }
    if (name == "hang-up-on") {
        const auto v = parse_endpoint(arg);
        if (!v) return "unknown endpoint";
        // Arms the one-shot hang-up. A later setting replaces the endpoint, but no argument
        // disarms it.
        b.hang_up_on = *v;
        return {};
    }
    return "unknown setting";
}

// Tries the name on a throwaway Behaviour with an empty argument. A known name may fail too, but
// with a different text, so the answer hangs on the exact words "unknown setting": change them in
// apply_setting() and here together.
bool is_setting(std::string_view name) {
    Behaviour scratch;
    return apply_setting(scratch, name, "") != "unknown setting";
}

// Returns the options, or nothing after printing why.
std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        auto flag = [&](std::string_view name, auto set) {
            if (a != name) return false;
            set();
            return true;
        };
        // These options take no value and must be tested before the settings below. "silent" and
        // "garbage" are also setting names that expect on or off, so they would otherwise swallow
        // the next argument. The || chain stops at the first match.
        if (flag("--silent", [&] { o.behaviour.silent = true; }) ||
            flag("--garbage", [&] { o.behaviour.garbage = true; }) ||
            flag("--bad-crc", [&] { o.behaviour.bad_crc = true; }) ||
            flag("--wrong-endpoint", [&] { o.behaviour.wrong_endpoint = true; }) ||
            flag("--double-confirm", [&] { o.behaviour.double_confirm = true; }) ||
            flag("--no-results", [&] { o.behaviour.send_results = false; }) ||
            flag("--no-stdin", [&] { o.read_stdin = false; }) ||
            flag("--exit-on-eof", [&] { o.exit_on_eof = true; }) || flag("--quiet", [&] { o.quiet = true; })) {
            continue;
        }
        if (a == "--help" || a == "-h") {
            // Returns at once, so arguments after --help are not checked; a bad one before it has
            // already ended the parse.
            o.help = true;
            return o;
        }
        const std::string_view name = a.substr(0, 2) == "--" ? a.substr(2) : std::string_view{};
        // A setting given as the last argument has no value to take, so it falls through to the
        // "unknown or incomplete" message.
        if (!name.empty() && is_setting(name) && i + 1 < args.size()) {
            const std::string err = apply_setting(o.behaviour, name, args[++i]);
            if (err.empty()) continue;
            fmt::print(stderr, "tester-sim: {}: {}\n", a, err);
            return std::nullopt;
        }
        fmt::print(stderr, "tester-sim: unknown or incomplete option {}\n{}", a, USAGE);
        return std::nullopt;
    }
    return o;
}

void reply(std::string_view text) {
    fmt::print("{}\n", text);
    // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
    // path or an answer would wait on text still held here.
    std::fflush(stdout);
}

enum class Outcome { Continue, Quit };

// Runs one command line and answers it on stdout; a blank line gets no answer. The send commands
// only queue their bytes, so "ok" means accepted, not yet read by the host, and it is also the
// answer after a hang-up, when sending does nothing.
Outcome run_command(TesterSim& sim, const std::string& line) {
    const auto w = words(line);
    if (w.empty()) return Outcome::Continue;
    const std::string& cmd = w[0];
    const std::string_view arg = w.size() > 1 ? std::string_view(w[1]) : std::string_view{};

    if (cmd == "quit" || cmd == "exit") {
        reply("ok bye");
        return Outcome::Quit;
    }
    if (cmd == "help") {
        // The usage text takes many lines, so a script should read on to the closing "ok".
        fmt::print("{}", USAGE);
        reply("ok");
    } else if (cmd == "insert") {
        sim.send_insert();
        reply("ok");
    } else if (cmd == "remove") {
        sim.send_remove();
        reply("ok");
    } else if (cmd == "calib") {
        sim.send_calib_done();
        reply("ok");
    } else if (cmd == "static" || cmd == "mech") {
        const bool is_static = cmd == "static";
        sim.send_frame({is_static ? kx71r::Endpoint::OnStaticMes : kx71r::Endpoint::OnButtonMech,
                        tester_sim::encode_pairs(is_static ? tester_sim::static_pairs()
                                                           : tester_sim::button_mech_pairs()),
                        kx71r::AckKind::NoAck});
        reply("ok");
    } else if (cmd == "cap" || cmd == "raw") {
        kx71r::Bytes bytes;
        for (std::size_t i = 1; i < w.size(); ++i) {
            // raw words are hex without a prefix, while cap pins follow number(): "10" means 16
            // for raw and 10 for cap. One bad word rejects the whole command before anything is
            // sent.
            const auto v = cmd == "raw" ? number<std::uint8_t>("0x" + w[i]) : number<std::uint8_t>(w[i]);
            if (!v) {
                reply(fmt::format("error: bad byte {}", w[i]));
                return Outcome::Continue;
            }
            bytes.push_back(*v);
        }
        if (cmd == "raw") {
            sim.send_raw(std::move(bytes));
        } else {
            sim.send_frame({kx71r::Endpoint::OnButtonCap,
                            tester_sim::encode_pins(tester_sim::button_cap_pins(bytes)), kx71r::AckKind::NoAck});
        }
        reply("ok");
    } else if (cmd == "flood") {
        const auto n = number<std::size_t>(arg);
        const auto ms = w.size() > 2 ? number<unsigned>(w[2]) : std::optional<unsigned>(10000);
        if (!n || !ms) {
            reply("error: usage: flood N [MS]");
        } else {
            tester_sim::Flood f;
            f.count = *n;
            f.duration = std::chrono::milliseconds(*ms);
            // Blocks this thread until the flood ends, so further commands and signals wait
            // meanwhile. The number printed is the count of frames committed, which is below N
            // when the time ran out first.
            reply(fmt::format("ok {}", sim.flood(f)));
        }
    } else if (cmd == "received") {
        reply(fmt::format("ok {}", sim.received().size()));
    } else if (cmd == "hangup") {
        sim.hang_up();
        reply("ok");
    } else if (is_setting(cmd)) {
        std::string err;
        // The change is made in place under the sim's lock. Copying the behaviour out and setting
        // it back could re-arm a hang_up_on that the sim's thread had used up in between. The
        // callback has run by the time this returns, so err is filled in.
        sim.modify_behaviour([&](Behaviour& b) { err = apply_setting(b, cmd, arg); });
        reply(err.empty() ? "ok" : "error: " + err);
    } else {
        reply(fmt::format("error: unknown command {}", cmd));
    }
    return Outcome::Continue;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_args(argc, argv);
    // Exit code 2 stands for bad arguments; failures after this point return 1.
    if (!options) return 2;
    if (options->help) {
        fmt::print("{}", USAGE);
        return 0;
    }

    // The signals go to a signalfd; blocked before the sim's thread starts so
    // that thread never takes them.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a closed stdout must not kill the sim
    const int sig_fd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sig_fd < 0) {
        fmt::print(stderr, "tester-sim: signalfd: {}\n", std::strerror(errno));
        return 1;
    }

    TesterSim::Log log;
    // The callback runs on the sim's thread. With --quiet it stays empty, and the sim then
    // collects no log lines at all.
    if (!options->quiet) log = [](std::string_view line) { fmt::print(stderr, "tester-sim: {}\n", line); };
    // An optional lets the constructor run inside the try block while the sim lives on to the end
    // of main. Each later return destroys it, which joins its thread and closes the pty.
    std::optional<TesterSim> sim;
    try {
        sim.emplace(options->behaviour, std::move(log));
    } catch (const std::exception& e) {
        fmt::print(stderr, "tester-sim: {}\n", e.what());
        return 1;
    }
    reply(sim->path());

    bool stdin_open = options->read_stdin;
    std::string pending;
    for (;;) {
        // The signal descriptor must stay first: once stdin is closed, poll is given only the
        // first entry. A stdin at its end is always ready and would otherwise make this loop spin.
        std::array<pollfd, 2> fds{pollfd{sig_fd, POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds.data(), stdin_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            fmt::print(stderr, "tester-sim: poll: {}\n", std::strerror(errno));
            return 1;
        }
        // Checked before stdin, so a signal ends the program even when commands are waiting to be
        // read.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            [[maybe_unused]] const auto n = ::read(sig_fd, &info, sizeof info);
            if (!options->quiet) fmt::print(stderr, "tester-sim: signal {}, ending\n", info.ssi_signo);
            return 0;
        }
        // A hang-up or error on stdin also leads to the read below, which is where the end of
        // input is found.
        if (!stdin_open || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::array<char, 4096> buf{};
        const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            stdin_open = false;
            // Runs a last command that came without a newline, so input ending in a bare
            // "received" still gets its answer.
            if (!pending.empty() && run_command(*sim, pending) == Outcome::Quit) return 0;
            pending.clear();
            if (options->exit_on_eof) return 0;
            continue;
        }
        pending.append(buf.data(), static_cast<std::size_t>(n));
        // A read may bring several commands or part of one. After "insert\nrem" the first runs and
        // "rem" stays in pending until the rest arrives.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Commands already read behind a quit are dropped.
            if (run_command(*sim, line) == Outcome::Quit) return 0;
        }
    }
}
