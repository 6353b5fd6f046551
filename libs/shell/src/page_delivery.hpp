// The native end of the page's event stream: one script call per batch.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace kx71r::shell::detail {

// Hands one batch (a JSON text) to the page's delivery function. Holds no
// reference to anything once it returns; WebKit keeps what it needs.
void deliver_batch(WebKitWebView* view, const std::string& batch);

}  // namespace kx71r::shell::detail
