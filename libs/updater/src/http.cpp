// libcurl transfers for the updater.
#include "http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kx71r::updater::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Fetches a web address over libcurl and hands the body to a DownloadSink piece by piece, within
// limits on size, time and speed. fetch_text and download both go through transfer, which makes
// one request per loop turn and follows redirects itself, passing each address to refuse_address
// first. During a request, curl calls on_header, on_body and on_progress, which share one
// Transfer. They record there why they stopped, and transfer turns that record and curl's result
// code into the returned text.
constexpr int MAX_REDIRECTS = 5;
// Limits the connection phase of a request by itself, so it holds even when the caller sets no
// deadline.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{std::chrono::seconds(30)};
constexpr const char* TRY_AGAIN = "; check the network connection and try again";

// call_once makes other threads wait until the first call has finished, so no transfer starts on a
// half-initialised library.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// tolower is undefined for negative values, hence the unsigned char parameter for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Decides from the text alone and looks no name up: apart from "localhost", only a literal
// loopback address passes.
bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    // curl answers "localhost" itself with a loopback address.
    if (host == "localhost") return true;
    // An IPv6 host in a URL stands in brackets, which inet_pton does not accept: "[::1]" becomes
    // "::1".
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

// Uses curl's own URL parser, so the address check and the transfer read a URL by the same
// library's rules. With flags 0 no scheme is guessed: "example.com/x" gives nothing.
std::optional<UrlParts> split_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (curl_url_get(h.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        *out = value;
        // curl allocates the string, so it is copied into parts first and then released with
        // curl's own function.
        curl_free(value);
    }
    parts.scheme = lower(parts.scheme);
    return parts;
}

// Picks the largest unit that divides evenly, so that no rounding shows: 120000 gives "2 min",
// 90000 "90 s" and 1500 "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// Uses KiB only for whole multiples: 2048 gives "2 KiB/s", 1500 gives "1500 bytes/s".
std::string speed_text(std::uint64_t bytes_per_second) {
    if (bytes_per_second >= 1024 && bytes_per_second % 1024 == 0) {
        return std::to_string(bytes_per_second / 1024) + " KiB/s";
    }
    return std::to_string(bytes_per_second) + " bytes/s";
}

// The average speed over a sliding window, from the byte counts of curl's
// progress callback (called while data flows, and about once a second when
// nothing does). curl's own low-speed check would end the transfer with the
// same code as its timeouts; this one says which limit ended it.
class SpeedWatch {
public:
    // The step keeps the number of samples small however often curl reports: a window of 16 s
    // stores at most one sample a second.
    SpeedWatch(std::uint64_t min_speed, std::chrono::milliseconds window, Clock::time_point start)
        : min_speed_(min_speed),
          window_(window),
          step_(std::max<Clock::duration>(window / 16, std::chrono::milliseconds(1))) {
        // This first sample makes the time from the start count, and it means samples_ is not
        // empty when too_slow calls back().
        samples_.push_back({start, 0});
    }

    // True once the bytes of the last whole window average below the minimum.
    bool too_slow(Clock::time_point now, std::uint64_t received) {
        if (now - samples_.back().time >= step_) samples_.push_back({now, received});
        // The base is the newest sample that is a whole window old.
        while (samples_.size() > 1 && now - samples_[1].time >= window_) samples_.pop_front();
        const Sample& base = samples_.front();
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - base.time);
        // Until a whole window has passed there is no verdict, so a slow start is tolerated for
        // that long.
        if (span < window_) return false;
        // Compares bytes * 1000 with speed * milliseconds, which avoids a rounding division. At a
        // minimum of 1024, 5000 bytes in 10000 ms give 5000000 < 10240000, too slow; exactly the
        // minimum passes. The subtraction is unsigned, so received must not go down between calls.
        return (received - base.received) * 1000 < min_speed_ * static_cast<std::uint64_t>(span.count());
    }

private:
    struct Sample {
        Clock::time_point time;
        std::uint64_t received;
    };
    std::uint64_t min_speed_;
    Clock::duration window_;
    Clock::duration step_;  // samples closer than this are not kept
    // Oldest first. The front is the base of the average, and at least one sample stays.
    std::deque<Sample> samples_;
};

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    // Borrowed from the caller of transfer, which must keep it alive until the transfer returns.
    const DownloadSink* sink = nullptr;
    std::uint64_t max_bytes = 0;
    long status = 0;
    bool delivering = false;  // the final (2xx) answer's body is arriving
    // Stays empty when the server announces no length; the size limit then rests on the count in
    // on_body.
    std::optional<std::uint64_t> content_length;
    // Counts the bytes of a 2xx body only, as on_body returns before the count for other answers.
    std::uint64_t received = 0;
    std::string error;  // set when a callback ended the transfer
    std::optional<SpeedWatch> speed;
    bool too_slow = false;
};

// curl calls this once per header line. Any result other than n makes curl end the transfer, and
// the reason is left in t.error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // Only the blank line that closes a header block matters; the values are then asked from curl,
    // not parsed here.
    if (line != "\r\n" && line != "\n") return n;
    // The end of one answer's headers: an informational answer, a redirect,
    // an error or the answer whose body is wanted.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status >= 200 && t.status < 300) {
        // curl reports -1 for an unknown length, which must not be cast to a huge unsigned number.
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) t.content_length = static_cast<std::uint64_t>(length);
        // An announced length above the limit is refused here, before the sink hears of the file.
        if (t.content_length && *t.content_length > t.max_bytes) {
            t.error = "the file at the address is too large (" + std::to_string(*t.content_length) + " bytes)";
            return 0;
        }
        t.delivering = true;
        try {
            // The sink may leave started empty, as fetch_text does. It writes its reason straight
            // into t.error.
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

// Runs after on_header has seen the end of the headers, which is where delivering is set.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t.delivering) return n;  // the body of a redirect or an error page
    // Counted before the check, so a piece that crosses the limit is not passed on at all: with a
    // limit of 100 and 90 received, a piece of 20 makes 110 and the sink keeps its 90.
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

// A nonzero result makes curl abort. The flag tells transfer that slowness was the reason, which
// curl's code alone would not show.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.speed && t.speed->too_slow(Clock::now(), static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)))) {
        t.too_slow = true;
        return 1;
    }
    return 0;
}

// Gives the number of body bytes of the final answer. Each hop builds a new handle and a new
// Transfer, so no status, count or length carries over from a redirect.
Result<std::uint64_t, std::string> transfer(const std::string& first_url, const TransferLimits& limits,
                                            const DownloadSink& sink) {
    ensure_curl();
    const auto started = Clock::now();
    const auto deadline_text = [&](const std::string& at) {
        return "the transfer of " + at + " did not finish within " + duration_text(limits.deadline) + TRY_AGAIN;
    };
    std::string url = first_url;
    for (int hop = 0;; ++hop) {
        // Inside the loop, so that a redirect target is checked before anything is sent to it.
        if (auto refused = refuse_address(url)) return Err(*refused);
        // Each hop gets what is left of the one deadline.
        std::chrono::milliseconds left{0};
        if (limits.deadline.count() > 0) {
            // Rounded up, because 0 in left means "no deadline" further down; a remaining half
            // millisecond becomes 1. With a deadline of 10 s and 4 s spent on the first hop, the
            // second gets 6000 ms.
            left = std::chrono::ceil<std::chrono::milliseconds>(started + limits.deadline - Clock::now());
            if (left.count() <= 0) return Err(deadline_text(url));
        }
        const auto parts = split_url(url);
        // Cleaned up on every way out: the connection goes with the handle.
        Easy easy(curl_easy_init(), curl_easy_cleanup);
        if (!easy) return Err(std::string("cannot start a transfer (libcurl)"));
        CURL* c = easy.get();
        Transfer t;
        t.curl = c;
        t.sink = &sink;
        t.max_bytes = limits.max_bytes;
        // Both values are needed for the check. The clock starts before the connection is made, so
        // time spent connecting counts as time without bytes.
        if (limits.min_speed > 0 && limits.window.count() > 0) {
            t.speed.emplace(limits.min_speed, limits.window, Clock::now());
        }
        char curl_error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // With redirects left to curl, the next address would not come back to refuse_address.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 asks that the certificate's name match the host; verifying the peer alone checks the
        // chain of trust but not whom it was issued to.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps curl from using signals for its timeouts, which is required when transfers run on
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(CONNECT_TIMEOUT.count()));
        if (left.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // curl's progress reports are off by default, and without them on_progress and the speed
        // check would not run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "kx71r-updater");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // A proxy from the environment cannot reach this machine's loopback.
        if (parts && parts->scheme == "http") curl_easy_setopt(c, CURLOPT_PROXY, "");

        const CURLcode code = curl_easy_perform(c);
        // The callbacks' own reasons are tested first: curl reports their stops with general codes
        // that would hide the real cause.
        if (!t.error.empty()) return Err(t.error + " (" + url + ")");
        if (t.too_slow) {
            return Err("the transfer of " + url + " was slower than " + speed_text(limits.min_speed) + " for " +
                       duration_text(limits.window) + TRY_AGAIN);
        }
        if (code == CURLE_OPERATION_TIMEDOUT && left.count() > 0) {
            // Once connected, only the deadline can time the transfer out.
            // Before, it may be the connection's own timeout: that one is
            // told as a connection that could not be made.
            curl_off_t connected_after = 0;
            curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_after);
            if (connected_after > 0) return Err(deadline_text(url));
        }
        // Must come before the general error below, which would call this a server that could not
        // be reached. If 1000 bytes were announced and 600 came, the text says "600 of 1000".
        if (t.delivering && (code == CURLE_PARTIAL_FILE ||
                             (code == CURLE_OK && t.content_length && t.received != *t.content_length))) {
            return Err("the transfer of " + url + " ended early: " + std::to_string(t.received) + " of " +
                       (t.content_length ? std::to_string(*t.content_length) : std::string("?")) + " bytes arrived");
        }
        if (code != CURLE_OK) {
            // The buffer holds curl's detailed message when there is one; otherwise the code's
            // general text is used.
            std::string detail = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
            return Err("could not reach " + url + ": " + detail);
        }
        if (t.delivering) return t.received;
        if (t.status >= 300 && t.status < 400) {
            char* next = nullptr;
            // curl gives the absolute address it would have followed, with a relative Location
            // already resolved. The string belongs to the handle, so it is copied into url before
            // this turn ends and the handle goes.
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
            if (next == nullptr) return Err("the server redirected " + url + " to nowhere");
            // hop starts at 0, so with a maximum of 5 the fifth request may still succeed, but a
            // redirect from it fails: four redirects are followed at most.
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

// Gathers the pieces in memory, where max_bytes bounds them. After a failure the part collected so
// far is dropped and the error alone is returned.
Result<std::string, std::string> fetch_text(const std::string& url, const TransferLimits& limits) {
    std::string body;
    DownloadSink sink;
    sink.chunk = [&](const char* data, std::size_t size, std::string&) {
        body.append(data, size);
        return true;
    };
    auto r = transfer(url, limits, sink);
    if (!r) return Err(std::move(r).error());
    return body;
}

// Pieces already given to the sink are not taken back on failure, so the caller must treat them as
// incomplete unless a count is returned.
Result<std::uint64_t, std::string> download(const std::string& url, const TransferLimits& limits,
                                            const DownloadSink& sink) {
    return transfer(url, limits, sink);
}

}  // namespace kx71r::updater::detail
