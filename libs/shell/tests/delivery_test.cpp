// The page's event stream at its native end: a batch handed to WebKit must
// not outlive the call. WebKit's call is replaced here by one that does what
// WebKit does with the arguments (reads them, takes no ownership), so the
// test needs no window.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "page_delivery.hpp"

namespace {

int calls = 0;
std::string last_batch;

}  // namespace

extern "C" void webkit_web_view_call_async_javascript_function(WebKitWebView*, const gchar*, gssize,
                                                               GVariant* arguments, const char*, const char*,
                                                               GCancellable*, GAsyncReadyCallback, gpointer) {
    ++calls;
    GVariant* batch = g_variant_lookup_value(arguments, "batch", G_VARIANT_TYPE_STRING);
    last_batch = g_variant_get_string(batch, nullptr);
    g_variant_unref(batch);
}

namespace {

TEST(PageDelivery, ABatchIsGoneOnceItIsDelivered) {
    // Under a flood the page gets a batch of up to 256 records many times a
    // second; anything kept per batch adds up to gigabytes within hours.
    const std::string batch = "[" + std::string(1000, 'x') + "]";
    for (int i = 0; i < 100; ++i) kx71r::shell::detail::deliver_batch(nullptr, batch);
    const auto before = mallinfo2().uordblks;
    constexpr int kBatches = 20000;
    for (int i = 0; i < kBatches; ++i) kx71r::shell::detail::deliver_batch(nullptr, batch);
    const auto after = mallinfo2().uordblks;
    EXPECT_EQ(calls, 100 + kBatches);
    EXPECT_EQ(last_batch, batch);
    // Keeping every batch would be over 20 MB here.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20)
        << "heap in use grew by " << (after - before) << " bytes over " << kBatches << " batches";
}

}  // namespace
