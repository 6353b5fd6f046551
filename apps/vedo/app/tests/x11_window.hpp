// What the window tests look at on the X server (Xvfb): the program's
// top-level windows, their size and size hints, their pixels, and the close
// request and the resizing a window manager would do.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vedo::test {

struct SizeHints {
    bool has_min = false;
    int min_width = 0;
    int min_height = 0;
    bool has_max = false;
    int max_width = 0;
    int max_height = 0;
};

class XServer {
public:
    XServer();  // the display of $DISPLAY; throws when there is none
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // A mapped top-level window with this title, waiting for it.
    std::optional<unsigned long> wait_window(const std::string& title, std::chrono::milliseconds timeout);
    // A mapped top-level window other than `except`, waiting for it.
    std::optional<unsigned long> wait_other_window(unsigned long except, std::chrono::milliseconds timeout);
    std::vector<unsigned long> mapped_windows();

    std::pair<int, int> size(unsigned long window);
    SizeHints size_hints(unsigned long window);
    // Distinct pixel values of the window's contents (1 for a blank window).
    std::size_t distinct_colours(unsigned long window);
    // WM_DELETE_WINDOW, as a window manager's close button sends it.
    void request_close(unsigned long window);
    // Gives the window a new size, as a window manager does when the user
    // drags its edge (there is none under Xvfb to weigh the size hints).
    void resize(unsigned long window, int width, int height);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace vedo::test
