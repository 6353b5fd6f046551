// libcurl transfers for the updater.
#include "http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kx71r::updater::detail {

namespace {

constexpr int MAX_REDIRECTS = 5;
constexpr long CONNECT_TIMEOUT_S = 30;
// A transfer that moves nothing for this long has stalled.
constexpr long STALL_TIME_S = 60;

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    // curl answers "localhost" itself with a loopback address.
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) return true;
        static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(v6.s6_addr, MAPPED, sizeof MAPPED) == 0 && v6.s6_addr[12] == 127;
    }
    return false;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> split_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (curl_url_get(h.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        *out = value;
        curl_free(value);
    }
    parts.scheme = lower(parts.scheme);
    return parts;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    const DownloadSink* sink = nullptr;
    std::uint64_t max_bytes = 0;
    long status = 0;
    bool delivering = false;  // the final (2xx) answer's body is arriving
    std::optional<std::uint64_t> content_length;
    std::uint64_t received = 0;
    std::string error;  // set when a callback ended the transfer
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line != "\r\n" && line != "\n") return n;
    // The end of one answer's headers: an informational answer, a redirect,
    // an error or the answer whose body is wanted.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status >= 200 && t.status < 300) {
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) t.content_length = static_cast<std::uint64_t>(length);
        if (t.content_length && *t.content_length > t.max_bytes) {
            t.error = "the file at the address is too large (" + std::to_string(*t.content_length) + " bytes)";
            return 0;
        }
        t.delivering = true;
        try {
            if (t.sink->started && !t.sink->started(t.content_length, t.error)) return 0;
        } catch (const std::exception& e) {
            t.error = e.what();
            return 0;
        } catch (...) {
            t.error = "the download was stopped";
            return 0;
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t.delivering) return n;  // the body of a redirect or an error page
    t.received += n;
    if (t.received > t.max_bytes) {
        t.error = "the file at the address is larger than " + std::to_string(t.max_bytes) + " bytes";
        return CURL_WRITEFUNC_ERROR;
    }
    // No exception may unwind through libcurl.
    try {
        if (t.sink->chunk && !t.sink->chunk(data, n, t.error)) return CURL_WRITEFUNC_ERROR;
    } catch (const std::exception& e) {
        t.error = e.what();
        return CURL_WRITEFUNC_ERROR;
    } catch (...) {
        t.error = "the download was stopped";
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

Result<std::uint64_t, std::string> transfer(const std::string& first_url, std::uint64_t max_bytes,
                                            const DownloadSink& sink) {
    ensure_curl();
    std::string url = first_url;
    for (int hop = 0;; ++hop) {
        if (auto refused = refuse_address(url)) return Err(*refused);
        const auto parts = split_url(url);
        Easy easy(curl_easy_init(), curl_easy_cleanup);
        if (!easy) return Err(std::string("cannot start a transfer (libcurl)"));
        CURL* c = easy.get();
        Transfer t;
        t.curl = c;
        t.sink = &sink;
        t.max_bytes = max_bytes;
        char curl_error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, STALL_TIME_S);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "kx71r-updater");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // A proxy from the environment cannot reach this machine's loopback.
        if (parts && parts->scheme == "http") curl_easy_setopt(c, CURLOPT_PROXY, "");

        const CURLcode code = curl_easy_perform(c);
        if (!t.error.empty()) return Err(t.error + " (" + url + ")");
        if (t.delivering && (code == CURLE_PARTIAL_FILE ||
                             (code == CURLE_OK && t.content_length && t.received != *t.content_length))) {
            return Err("the transfer of " + url + " ended early: " + std::to_string(t.received) + " of " +
                       (t.content_length ? std::to_string(*t.content_length) : std::string("?")) + " bytes arrived");
        }
        if (code != CURLE_OK) {
            std::string detail = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
            return Err("could not reach " + url + ": " + detail);
        }
        if (t.delivering) return t.received;
        if (t.status >= 300 && t.status < 400) {
            char* next = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
            if (next == nullptr) return Err("the server redirected " + url + " to nowhere");
            if (hop + 1 >= MAX_REDIRECTS) return Err("too many redirects from " + first_url);
            url = next;
            continue;
        }
        return Err("the server answered " + url + " with HTTP status " + std::to_string(t.status));
    }
}

}  // namespace

std::optional<std::string> refuse_address(std::string_view url) {
    const auto parts = split_url(url);
    if (!parts) return "refusing \"" + std::string(url) + "\": it is not a web address";
    if (parts->scheme == "https") return std::nullopt;
    if (parts->scheme == "http" && is_loopback_host(parts->host)) return std::nullopt;
    return "refusing " + std::string(url) + ": updates are fetched over https only (plain http only from this machine)";
}

Result<std::string, std::string> fetch_text(const std::string& url, std::size_t max_bytes) {
    std::string body;
    DownloadSink sink;
    sink.chunk = [&](const char* data, std::size_t size, std::string&) {
        body.append(data, size);
        return true;
    };
    auto r = transfer(url, max_bytes, sink);
    if (!r) return Err(std::move(r).error());
    return body;
}

Result<std::uint64_t, std::string> download(const std::string& url, std::uint64_t max_bytes,
                                            const DownloadSink& sink) {
    return transfer(url, max_bytes, sink);
}

}  // namespace kx71r::updater::detail
