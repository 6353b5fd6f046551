// Parsing and checking of vedo-testhost's command line.
#include "options.hpp"

#include "kx71r/updater/updater.hpp"
#include "kx71r/version.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace testhost {

namespace {

bool is_ipv4_loopback(const std::string& host) {
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;  // 127.0.0.0/8
}

bool is_ipv6_loopback(const std::string& host) {
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
    return std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
}

int parse_port(std::string_view text, const std::string& whole) {
    int port = -1;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, port);
    if (text.empty() || ec != std::errc{} || ptr != end || port < 0 || port > 65535) {
        throw UsageError("--listen " + whole + ": the port must be a number from 0 to 65535");
    }
    return port;
}

constexpr int MAX_EVENT_DELAY_MS = 60000;

constexpr long MAX_DROP_STALLED_AFTER_MS = 86'400'000;  // a day
constexpr long MAX_REPLY_TIMEOUT_MS = 86'400'000;

std::chrono::milliseconds parse_milliseconds(const std::string& flag, const std::string& text, long least, long most) {
    long ms = -1;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, ms);
    if (text.empty() || ec != std::errc{} || ptr != end || ms < least || ms > most) {
        throw UsageError(flag + " " + text + ": expected milliseconds from " + std::to_string(least) + " to " +
                         std::to_string(most));
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

ListenAddress parse_listen_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw UsageError("--listen " + text + ": expected ADDRESS:PORT, such as 127.0.0.1:0");
    }
    std::string host = text.substr(0, colon);
    const int port = parse_port(std::string_view(text).substr(colon + 1), text);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        if (is_ipv6_loopback(inner)) return {inner, host, port};
    } else if (is_ipv4_loopback(host)) {
        return {host, host, port};
    }
    throw UsageError("--listen " + text + ": " + (host.empty() ? std::string("(empty)") : host) +
                     " is not a loopback address; vedo-testhost listens only on a numeric "
                     "loopback address (127.x.x.x or [::1])");
}

Options parse_options(std::span<const char* const> args) {
    Options options;
    options.update_current_version = kx71r::PRODUCT_VERSION;
    bool have_listen = false;
    bool have_pubkey = false;
    bool have_version = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto take_value = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };

        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--listen") {
            if (have_listen) throw UsageError("--listen given twice");
            options.listen = parse_listen_address(take_value());
            have_listen = true;
        } else if (arg == "--tester") {
            std::string path = take_value();
            if (path.empty()) throw UsageError("--tester needs a non-empty path");
            options.testers.push_back(std::move(path));
        } else if (arg == "--simulated-bootloader") {
            options.simulated_bootloader = true;
        } else if (arg == "--event-delay") {
            options.event_delay = parse_milliseconds("--event-delay", take_value(), 0, MAX_EVENT_DELAY_MS);
        } else if (arg == "--drop-stalled-after") {
            options.drop_stalled_after =
                parse_milliseconds("--drop-stalled-after", take_value(), 1, MAX_DROP_STALLED_AFTER_MS);
        } else if (arg == "--reply-timeout") {
            options.reply_timeout = parse_milliseconds("--reply-timeout", take_value(), 1, MAX_REPLY_TIMEOUT_MS);
        } else if (arg == "--page") {
            if (options.page_dir) throw UsageError("--page given twice");
            std::filesystem::path dir = take_value();
            std::error_code ec;
            if (!std::filesystem::is_directory(dir, ec)) {
                throw UsageError("--page " + dir.string() + ": not a directory");
            }
            options.page_dir = std::filesystem::canonical(dir, ec);
            if (ec) throw UsageError("--page " + dir.string() + ": " + ec.message());
        } else if (arg == "--update-endpoint") {
            std::string url = take_value();
            if (auto refused = kx71r::updater::refuse_endpoint(url)) throw UsageError("--update-endpoint: " + *refused);
            options.update_endpoints.push_back(std::move(url));
        } else if (arg == "--update-pubkey") {
            if (have_pubkey) throw UsageError("--update-pubkey given twice");
            options.update_pubkey = take_value();
            have_pubkey = true;
        } else if (arg == "--update-current-version") {
            if (have_version) throw UsageError("--update-current-version given twice");
            options.update_current_version = take_value();
            have_version = true;
        } else if (arg == "--update-target") {
            if (!options.update_target.empty()) throw UsageError("--update-target given twice");
            options.update_target = take_value();
            if (options.update_target.empty()) throw UsageError("--update-target needs a non-empty path");
        } else {
            throw UsageError("unknown argument: " + std::string(args[i]));
        }
    }
    if (options.help) return options;
    if (!have_listen) throw UsageError("--listen is required");
    if (options.update_endpoints.empty()) {
        if (have_pubkey || have_version || !options.update_target.empty()) {
            throw UsageError("--update-pubkey, --update-target and --update-current-version need --update-endpoint");
        }
    } else {
        // Without a target an install would replace the test host itself.
        if (options.update_target.empty()) throw UsageError("--update-endpoint needs --update-target");
        if (options.update_pubkey.empty()) throw UsageError("--update-endpoint needs --update-pubkey");
    }
    return options;
}

}  // namespace testhost
