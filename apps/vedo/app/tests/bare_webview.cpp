// The start-up yardstick: a bare WebKitGTK window as anyone would write it
// (WebKit's default settings, the program's window size, no shell) loading
// an empty page whose one script posts a message at once and another after
// its first drawn frame. Prints on standard error
//   FIRST-MESSAGE <CLOCK_MONOTONIC ns>   when the first message arrives
//   FIRST-PAINT <ms since the epoch>     the page's time of that frame
// and runs until its window is closed.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    static bool seen = false;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_number(value)) {
        std::fprintf(stderr, "FIRST-PAINT %.3f\n", jsc_value_to_double(value));
        std::fflush(stderr);
        return;
    }
    if (seen) return;
    seen = true;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "FIRST-MESSAGE %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

}  // namespace

int main() {
    if (gtk_init_check(nullptr, nullptr) == FALSE) return 101;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 850);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::probe", reinterpret_cast<GCallback>(&on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", reinterpret_cast<GCallback>(&gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><script>"
                              "const probe = window.webkit.messageHandlers.probe;"
                              "probe.postMessage('ready');"
                              "requestAnimationFrame(() => {"
                              "  const after = new MessageChannel();"
                              "  after.port1.onmessage = () => probe.postMessage(performance.timeOrigin + performance.now());"
                              "  after.port2.postMessage(null);"
                              "});"
                              "</script></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
