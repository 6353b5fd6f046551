// HTTP(S) transfers of the updater over libcurl: TLS verification on, plain
// http only to this machine's loopback addresses, redirects followed by hand
// so that every hop passes the same address check. Blocking; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kx71r/result.hpp"

namespace kx71r::updater::detail {

// Nothing when the address may be fetched, else the reason it may not.
std::optional<std::string> refuse_address(std::string_view url);

// The body of a 2xx answer, at most max_bytes long.
Result<std::string, std::string> fetch_text(const std::string& url, std::size_t max_bytes);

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
Result<std::uint64_t, std::string> download(const std::string& url, std::uint64_t max_bytes, const DownloadSink& sink);

}  // namespace kx71r::updater::detail
