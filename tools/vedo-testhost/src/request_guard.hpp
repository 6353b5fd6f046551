// Who may use the host. It runs on developers' machines, often as root, and
// its calls write files: any web page the developer opens could send it
// requests, and a page behind a name that a DNS server later points at
// 127.0.0.1 could even read its answers. So every request must name the
// host by its own address and port in Host, and every POST must carry
// Content-Type application/json (a type no page can send to another origin
// without the browser asking first) and, when it has an Origin, the host's
// own. "localhost" is not its own name: the host listens on one numeric
// address only, and localhost may resolve to another one where a different
// server answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "options.hpp"

namespace testhost {

class RequestGuard {
public:
    // `port` is the bound one (the chosen one for port 0).
    RequestGuard(const ListenAddress& address, int port);

    // What is refused, as a short text; nothing when the request may go on.
    std::optional<std::string> refusal(const httplib::Request& request) const;

private:
    // "127.0.0.1:8123", "[::1]:8123": as written on the command line and,
    // when that differs, as browsers write the address.
    std::vector<std::string> authorities_;
};

}  // namespace testhost
