// A temporary folder for one test, bound to a scope.
#pragma once

#include <filesystem>
#include <string_view>

namespace kx71r::testing {

// A fresh folder under the system's temporary folder, named `prefix` and a
// random suffix. The destructor removes it with everything in it, so it goes
// also when a failed assertion ends the test early.
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kx71r::testing
