// The package-manager guard of the install: a program that dpkg installed is
// never replaced by the self-update, even by a user (root) who could write
// into its folder; a copy dpkg does not know is replaceable. dpkg is asked
// through dpkg-query: here a stand-in that answers as told and keeps the
// arguments it was given, and the machine's own where it has one.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "install.hpp"

namespace kx71r::updater {
namespace {

using test::fs::path;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A folder with the program to replace and a stand-in dpkg-query that
// writes `out` and `err`, keeps its arguments (one a line) and ends with
// `status`, or by SIGKILL when `status` is negative.
struct StandIn {
    TempDir dir;
    path app;
    path exe;
    path program = dir.path() / "dpkg-query";
    path args = dir.path() / "args";

    explicit StandIn(const std::string& folder = "usr/bin") : app(dir.path() / folder), exe(app / "kx71r-term") {
        test::fs::create_directories(app);
        write_file(exe, "old program");
    }

    void answer(const std::string& out, const std::string& err, int status) {
        write_file(dir.path() / "out", replace_all(out, "{exe}", exe.string()));
        write_file(dir.path() / "err", replace_all(err, "{exe}", exe.string()));
        const std::string end = status < 0 ? "kill -KILL $$\n" : "exit " + std::to_string(status) + "\n";
        write_file(program,
                   "#!/bin/sh\n"
                   "here=$(dirname \"$0\")\n"
                   "printf '%s\\n' \"$@\" >\"$here/args\"\n"
                   "cat \"$here/out\"\n"
                   "cat \"$here/err\" >&2\n" +
                       end,
                   test::fs::perms::owner_all);
    }

    // The guard's settings for the stand-in.
    detail::DpkgQuery query(std::chrono::milliseconds time_limit = detail::DpkgQuery{}.time_limit) const {
        return {program, time_limit};
    }

    std::vector<std::string> given_args() const {
        std::vector<std::string> lines;
        std::string text = read_file(args);
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

TEST(PackageGuard, OwnerIsThePackageThatDpkgNamesForTheExactPath) {
    struct Case {
        const char* name;
        const char* out;
        const char* err;
        int status;
        std::optional<std::string> owner;
    };
    const std::vector<Case> cases = {
        {"one package", "kx71r-term: {exe}\n", "", 0, "kx71r-term"},
        {"with its architecture", "kx71r-term:amd64: {exe}\n", "", 0, "kx71r-term"},
        {"shared by two packages", "kx71r-vedo, kx71r-term: {exe}\n", "", 0, "kx71r-vedo"},
        {"after a diversion", "diversion by other from: {exe}\ndiversion by other to: {exe}.real\nkx71r-term: {exe}\n",
         "", 0, "kx71r-term"},
        {"no path found", "", "dpkg-query: no path found matching pattern {exe}\n", 1, std::nullopt},
        {"only a diversion", "diversion by other from: {exe}\ndiversion by other to: {exe}.real\n", "", 0,
         std::nullopt},
        {"only a longer path", "other: {exe}-old\n", "", 0, std::nullopt},
        {"only a path that ends like it", "other: /opt{exe}\n", "", 0, std::nullopt},
        {"not a package name", "Some Text: {exe}\n", "", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn s;
        s.answer(c.out, c.err, c.status);
        const auto owner = detail::owning_package(s.exe, s.query());
        ASSERT_TRUE(owner.ok()) << owner.error();
        EXPECT_EQ(owner.value(), c.owner);
        const auto r = detail::check_replaceable(s.exe, s.query());
        EXPECT_EQ(r.ok(), !c.owner.has_value());
        if (c.owner) {
            EXPECT_NE(r.error().find("belongs to the package " + *c.owner), std::string::npos) << r.error();
            EXPECT_NE(r.error().find("package manager"), std::string::npos) << r.error();
        }
    }
}

// dpkg-query that runs but gives no answer leaves the program as it is:
// replacing a file dpkg might own is the one thing the guard must not do.
TEST(PackageGuard, NoAnswerFromDpkgReplacesNothing) {
    struct Case {
        const char* name;
        const char* err;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"an error", "dpkg-query: error: cannot open package info file '/var/lib/dpkg/status'\n", 2,
         "ended with status 2: dpkg-query: error: cannot open package info file '/var/lib/dpkg/status'"},
        {"killed", "", -1, "was ended by signal " + std::to_string(SIGKILL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn s;
        s.answer("kx71r-term: {exe}\n", c.err, c.status);
        const auto owner = detail::owning_package(s.exe, s.query());
        ASSERT_FALSE(owner.ok());
        EXPECT_NE(owner.error().find(c.reason), std::string::npos) << owner.error();
        const auto r = detail::check_replaceable(s.exe, s.query());
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("could not say whether it installed " + s.exe.string()), std::string::npos)
            << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
        EXPECT_EQ(read_file(s.exe), "old program");
    }

    // A dpkg-query that cannot be run is no answer either.
    StandIn s;
    write_file(s.program, "#!/bin/sh\necho 'kx71r-term: /usr/bin/kx71r-term'\n");  // not executable
    const auto owner = detail::owning_package(s.exe, s.query());
    ASSERT_FALSE(owner.ok());
    EXPECT_NE(owner.error().find("cannot run " + s.program.string() + ": Permission denied"), std::string::npos)
        << owner.error();
    EXPECT_FALSE(detail::check_replaceable(s.exe, s.query()).ok());
}

TEST(PackageGuard, NoDpkgQueryMeansNoOwner) {
    StandIn s;
    const detail::DpkgQuery missing{s.dir.path() / "missing"};
    const auto owner = detail::owning_package(s.exe, missing);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(owner.value(), std::nullopt);
    EXPECT_TRUE(detail::check_replaceable(s.exe, missing).ok());
}

// A dpkg-query that does not end is stopped at the time limit, killed and
// reaped, and its silence refuses the install, whether it hangs with its
// output open or after closing it.
TEST(PackageGuard, HungDpkgQueryIsStoppedAndRefusesTheInstall) {
    struct Case {
        const char* name;
        const char* script;
    };
    const std::vector<Case> cases = {
        {"output open", "#!/bin/sh\nexec sleep infinity\n"},
        {"output closed", "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\nexec sleep infinity\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn s;
        write_file(s.program, c.script, test::fs::perms::owner_all);
        const auto limit = std::chrono::milliseconds(200);
        const auto owner = detail::owning_package(s.exe, s.query(limit));
        ASSERT_FALSE(owner.ok());
        EXPECT_EQ(owner.error(), s.program.string() + " gave no answer within 200 ms and was stopped");
        // Neither running nor a zombie: this process has no child left.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);

        const auto r = detail::check_replaceable(s.exe, s.query(limit));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("could not say whether it installed " + s.exe.string() + " (" + owner.error() + ")"),
                  std::string::npos)
            << r.error();
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(read_file(s.exe), "old program");
    }
}

// The path goes to dpkg-query as one argument, after "--", with its
// wildcard characters and the escape character itself escaped so that it
// matches only itself; reached through a link, the resolved path is asked
// too, and either answers.
TEST(PackageGuard, AsksForThePathAsGivenAndResolved) {
    StandIn s("opt/kx71r [test]*?\\x");
    const path link = s.dir.path() / "link";
    test::fs::create_directory_symlink(s.app, link);
    const path through_link = link / "kx71r-term";
    std::string escaped = replace_all(s.exe.string(), "\\", "\\\\");
    for (const std::string wildcard : {"[", "]", "*", "?"}) escaped = replace_all(escaped, wildcard, "\\" + wildcard);
    s.answer("kx71r-term: {exe}\n", "dpkg-query: no path found matching pattern " + through_link.string() + "\n", 1);

    const auto owner = detail::owning_package(through_link, s.query());
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(owner.value(), "kx71r-term");
    EXPECT_EQ(s.given_args(), (std::vector<std::string>{"-S", "--", through_link.string(), escaped}));
}

// For every path, the pattern dpkg-query is given matches that path and no
// other, under fnmatch as dpkg-query matches a pattern with a wildcard in
// it: random paths over an alphabet full of wildcard and escape characters,
// each against itself and against paths one change away.
TEST(PackageGuard, ThePatternMatchesExactlyItsPath) {
    constexpr std::string_view ALPHABET = "/a.b-*?[]\\!^ ";
    std::mt19937 random(20261218);
    const auto pick = [&] { return ALPHABET[std::uniform_int_distribution<std::size_t>(0, ALPHABET.size() - 1)(random)]; };
    for (int round = 0; round < 5000; ++round) {
        std::string path(std::uniform_int_distribution<std::size_t>(0, 12)(random), ' ');
        for (char& c : path) c = pick();
        const std::string pattern = detail::dpkg_pattern(path);
        ASSERT_EQ(fnmatch(pattern.c_str(), path.c_str(), 0), 0) << "path \"" << path << "\", pattern \"" << pattern << "\"";
        std::vector<std::string> others{path + pick(), pick() + path};
        if (!path.empty()) {
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, path.size() - 1)(random);
            others.push_back(std::string(path).erase(at, 1));
            others.push_back(std::string(path).replace(at, 1, 1, pick()));
        }
        for (const auto& other : others) {
            if (other == path) continue;
            ASSERT_NE(fnmatch(pattern.c_str(), other.c_str(), 0), 0)
                << "path \"" << path << "\", pattern \"" << pattern << "\" matched \"" << other << "\"";
        }
    }
}

// The machine's own dpkg-query, where there is one, names the package of one
// of its own files, with the product's settings: whatever PATH holds, an
// empty folder or one with a dpkg-query that would deny owning anything.
TEST(PackageGuard, MachinesDpkgQueryNamesItsOwnPackageWhateverPathHolds) {
    const path dpkg_query = detail::DpkgQuery{}.program;
    ASSERT_EQ(dpkg_query, "/usr/bin/dpkg-query");
    if (!test::fs::exists(dpkg_query)) GTEST_SKIP() << "no /usr/bin/dpkg-query on this machine";
    StandIn liar;
    liar.answer("", "dpkg-query: no path found matching pattern {exe}\n", 1);
    const TempDir empty;
    const char* old_path = std::getenv("PATH");
    const std::string kept = old_path ? old_path : "";
    for (const std::string& path_value : {kept, empty.path().string(), liar.dir.path().string()}) {
        SCOPED_TRACE("PATH=" + path_value);
        ::setenv("PATH", path_value.c_str(), 1);
        const auto owner = detail::owning_package(dpkg_query);
        const auto replaceable = detail::check_replaceable(dpkg_query);
        const auto not_owned = detail::owning_package(TempDir().path() / "kx71r-term");
        ::setenv("PATH", kept.c_str(), 1);
        ASSERT_TRUE(owner.ok()) << owner.error();
        EXPECT_EQ(owner.value(), "dpkg");
        EXPECT_FALSE(replaceable.ok());
        ASSERT_TRUE(not_owned.ok()) << not_owned.error();
        EXPECT_EQ(not_owned.value(), std::nullopt);
    }
    EXPECT_FALSE(test::fs::exists(liar.args)) << "the dpkg-query on PATH was run";
}

}  // namespace
}  // namespace kx71r::updater
