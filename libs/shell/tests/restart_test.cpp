// The restart's checks of the program's file, against files made for each
// case: what is refused before the page is answered, and with which text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kx71r/shell/restart.hpp"
#include "kx71r/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kx71r::shell::refuse_restart_target;

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder of its
// own.
class RestartTarget : public ::testing::Test {
protected:

    // The permissions are set after the text is written, so a file with none can still be filled.
    // Setting them explicitly also makes the mode independent of the umask.
    std::string file(const std::string& name, fs::perms perms) const {
        const fs::path path = dir_.path() / name;
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        fs::permissions(path, perms);
        return path.string();
    }

    const kx71r::testing::TempDir dir_{"kx71r-restart"};
};

TEST_F(RestartTarget, AnExecutableFileIsAccepted) {
    const std::string program = file("kx71r-term", fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(refuse_restart_target(program), std::nullopt);
    // The install may leave the program behind a link.
    fs::create_symlink(program, dir_.path() / "link");
    // The link is followed: what counts is the file it leads to.
    EXPECT_EQ(refuse_restart_target((dir_.path() / "link").string()), std::nullopt);
}

TEST_F(RestartTarget, WhatCannotBeStartedIsRefusedWithWhatToDo) {
    const std::string plain = file("plain", fs::perms::owner_read | fs::perms::owner_write);
    const std::string locked = file("locked", fs::perms::none);
    const std::string missing = (dir_.path() / "missing").string();
    // A path that goes through a regular file fails with ENOTDIR rather than ENOENT, yet must be
    // reported as missing too.
    const std::string below_a_file = plain + "/kx71r-term";
    // The link exists but its target does not, so a check of the link alone would accept it.
    fs::create_symlink(dir_.path() / "gone", dir_.path() / "dangling");
    const std::string dangling = (dir_.path() / "dangling").string();
    // A folder normally has execute bits, which there mean search, so the file type has to be
    // checked as well.
    fs::create_directory(dir_.path() / "folder");
    const std::string folder = (dir_.path() / "folder").string();

    const auto is_missing = [](const std::string& p) {
        return "cannot restart: " + p + " is missing; reinstall the program";
    };
    const auto not_executable = [](const std::string& p) {
        return "cannot restart: " + p + " is not an executable file; reinstall the program";
    };
    // Each text names the path as it was passed in, so for the dangling link it is the link and
    // not its target. An empty path has a text of its own, as there is no file to name.
    const std::pair<std::string, std::string> cases[] = {
        {"", "cannot restart: the process start was not recorded"},
        {missing, is_missing(missing)},
        {below_a_file, is_missing(below_a_file)},
        {dangling, is_missing(dangling)},
        // Even for root, which may execute only what has an execute bit.
        {plain, not_executable(plain)},
        {locked, not_executable(locked)},
        {folder, not_executable(folder)},
    };
    for (const auto& [path, text] : cases) {
        // An accepted path gives nullopt, which equals no text, so a wrong acceptance fails here
        // as well.
        EXPECT_EQ(refuse_restart_target(path), std::optional<std::string>(text)) << path;
    }
}

TEST(RestartFailure, NamesTheFileTheReasonAndWhatToDo) {
    // The errno value must appear as the system's words for it, not as a number.
    EXPECT_EQ(kx71r::shell::restart_failure_text("/opt/kx71r/kx71r-term", ENOEXEC),
              "cannot restart /opt/kx71r/kx71r-term: Exec format error; close the program and start it again");
}

}  // namespace
