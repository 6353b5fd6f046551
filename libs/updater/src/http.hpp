// HTTP(S) transfers of the updater over libcurl: TLS verification on, plain
// http only to this machine's loopback addresses, redirects followed by hand
// so that every hop passes the same address check. Blocking; any thread.
// Every transfer ends within its limits and takes its connection with it:
// nothing of it outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kx71r/result.hpp"

namespace kx71r::updater::detail {

// Nothing when the address may be fetched, else the reason it may not.
std::optional<std::string> refuse_address(std::string_view url);

struct TransferLimits {
    std::uint64_t max_bytes = 0;
    // The whole transfer, every redirect included; zero: none.
    std::chrono::milliseconds deadline{0};
    // The transfer fails once its average speed over the last `window` is
    // below min_speed bytes a second; zero: no such check.
    std::uint64_t min_speed = 0;
    std::chrono::milliseconds window{0};
};

// The body of a 2xx answer, at most limits.max_bytes long.
Result<std::string, std::string> fetch_text(const std::string& url, const TransferLimits& limits);

struct DownloadSink {
    // Once, when the headers of the final answer have arrived; false ends
    // the transfer (the text is then the failure).
    std::function<bool(std::optional<std::uint64_t> content_length, std::string& error)> started;
    // For every piece of the body, in order; false ends the transfer
    // (the text is then the failure).
    std::function<bool(const char* data, std::size_t size, std::string& error)> chunk;
};

// Streams a 2xx body into the sink; gives the number of bytes received. A
// body shorter than its announced length is a failure.
Result<std::uint64_t, std::string> download(const std::string& url, const TransferLimits& limits,
                                            const DownloadSink& sink);

}  // namespace kx71r::updater::detail
