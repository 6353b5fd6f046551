// Xlib access for the window tests. X errors (a window that went away
// between two calls) are counted, not fatal.
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace vedo::test {

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string title_of(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) != 0 && name != nullptr) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

}  // namespace

struct XServer::Impl {
    Display* display = nullptr;
};

XServer::XServer() : impl_(new Impl) {
    impl_->display = XOpenDisplay(nullptr);
    if (impl_->display == nullptr) {
        delete impl_;
        throw std::runtime_error("no X display");
    }
    XSetErrorHandler(ignore_errors);
}

XServer::~XServer() {
    XCloseDisplay(impl_->display);
    delete impl_;
}

std::vector<unsigned long> XServer::mapped_windows() {
    Display* d = impl_->display;
    Window root = XDefaultRootWindow(d);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<unsigned long> out;
    if (XQueryTree(d, root, &root, &parent, &children, &count) == 0) return out;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, children[i], &attributes) == 0) continue;
        if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
        out.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return out;
}

std::optional<unsigned long> XServer::wait_window(const std::string& title, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (unsigned long w : mapped_windows()) {
            if (title_of(impl_->display, w) == title) return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::optional<unsigned long> XServer::wait_other_window(unsigned long except, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (unsigned long w : mapped_windows()) {
            if (w != except) return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::pair<int, int> XServer::size(unsigned long window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(impl_->display, window, &attributes) == 0) return {0, 0};
    return {attributes.width, attributes.height};
}

SizeHints XServer::size_hints(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    SizeHints out;
    if (XGetWMNormalHints(impl_->display, window, &hints, &supplied) == 0) return out;
    if ((hints.flags & PMinSize) != 0) {
        out.has_min = true;
        out.min_width = hints.min_width;
        out.min_height = hints.min_height;
    }
    if ((hints.flags & PMaxSize) != 0) {
        out.has_max = true;
        out.max_width = hints.max_width;
        out.max_height = hints.max_height;
    }
    return out;
}

std::size_t XServer::distinct_colours(unsigned long window) {
    const auto [width, height] = size(window);
    if (width <= 0 || height <= 0) return 0;
    XImage* image = XGetImage(impl_->display, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < height; y += 2) {
        for (int x = 0; x < width; x += 2) colours.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return colours.size();
}

void XServer::request_close(unsigned long window) {
    Display* d = impl_->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

void XServer::resize(unsigned long window, int width, int height) {
    XResizeWindow(impl_->display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(impl_->display, False);
}

}  // namespace vedo::test
