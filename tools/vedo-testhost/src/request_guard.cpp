// The Host, Origin and Content-Type checks of the loopback host.
#include "request_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace testhost {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The address as a URL's host: browsers write an IPv6 address compressed.
std::string url_form(const ListenAddress& address) {
    in6_addr v6{};
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, address.host.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text)) {
        return '[' + std::string(text) + ']';
    }
    return address.url_host;
}

}  // namespace

RequestGuard::RequestGuard(const ListenAddress& address, int port) {
    const std::string suffix = ':' + std::to_string(port);
    authorities_.push_back(address.url_host + suffix);
    const std::string canonical = url_form(address) + suffix;
    if (!equal_ignoring_case(canonical, authorities_.front())) authorities_.push_back(canonical);
}

std::optional<std::string> RequestGuard::refusal(const httplib::Request& request) const {
    const std::string& own = authorities_.front();
    const auto is_own = [&](std::string_view authority) {
        return std::any_of(authorities_.begin(), authorities_.end(),
                           [&](const std::string& a) { return equal_ignoring_case(authority, a); });
    };

    const auto hosts = request.get_header_value_count("Host");
    if (hosts == 0) return "refused: the request has no Host header; send Host: " + own;
    if (hosts > 1) return "refused: the request has " + std::to_string(hosts) + " Host headers";
    const std::string host = request.get_header_value("Host");
    if (!is_own(host)) return "refused: Host " + host + " is not this host's address " + own;

    if (request.method != "POST") return std::nullopt;

    const auto origins = request.get_header_value_count("Origin");
    if (origins > 1) return "refused: the request has " + std::to_string(origins) + " Origin headers";
    if (origins == 1) {
        const std::string origin = request.get_header_value("Origin");
        constexpr std::string_view SCHEME = "http://";
        const bool own_origin = origin.size() > SCHEME.size() &&
                                equal_ignoring_case(std::string_view(origin).substr(0, SCHEME.size()), SCHEME) &&
                                is_own(std::string_view(origin).substr(SCHEME.size()));
        if (!own_origin) return "refused: Origin " + origin + " is not this host's origin http://" + own;
    }

    const auto types = request.get_header_value_count("Content-Type");
    if (types == 0) return "refused: the request has no Content-Type; send the body as application/json";
    if (types > 1) return "refused: the request has " + std::to_string(types) + " Content-Type headers";
    const std::string type = request.get_header_value("Content-Type");
    if (!equal_ignoring_case(trim(std::string_view(type).substr(0, type.find(';'))), "application/json")) {
        return "refused: Content-Type " + type + " is not application/json";
    }
    return std::nullopt;
}

}  // namespace testhost
