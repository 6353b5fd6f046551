// The package-manager guard of the install: a program that dpkg installed is
// never replaced by the self-update, even by a user (root) who could write
// into its folder; a copy dpkg does not know is replaceable. dpkg is asked
// through dpkg-query: here a stand-in that answers as told and keeps the
// arguments it was given, and the machine's own where it has one.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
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
        const auto owner = detail::owning_package(s.exe, s.program.string());
        ASSERT_TRUE(owner.ok()) << owner.error();
        EXPECT_EQ(owner.value(), c.owner);
        const auto r = detail::check_replaceable(s.exe, s.program.string());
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
        const auto owner = detail::owning_package(s.exe, s.program.string());
        ASSERT_FALSE(owner.ok());
        EXPECT_NE(owner.error().find(c.reason), std::string::npos) << owner.error();
        const auto r = detail::check_replaceable(s.exe, s.program.string());
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("could not say whether it installed " + s.exe.string()), std::string::npos)
            << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
        EXPECT_EQ(read_file(s.exe), "old program");
    }

    // A dpkg-query that cannot be run is no answer either.
    StandIn s;
    write_file(s.program, "#!/bin/sh\necho 'kx71r-term: /usr/bin/kx71r-term'\n");  // not executable
    const auto owner = detail::owning_package(s.exe, s.program.string());
    ASSERT_FALSE(owner.ok());
    EXPECT_NE(owner.error().find("cannot run " + s.program.string() + ": Permission denied"), std::string::npos)
        << owner.error();
    EXPECT_FALSE(detail::check_replaceable(s.exe, s.program.string()).ok());
}

TEST(PackageGuard, NoDpkgQueryMeansNoOwner) {
    StandIn s;
    const std::string missing = (s.dir.path() / "missing").string();
    const auto owner = detail::owning_package(s.exe, missing);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(owner.value(), std::nullopt);
    EXPECT_TRUE(detail::check_replaceable(s.exe, missing).ok());

    // Nor one on PATH, where the guard looks for it.
    const char* old_path = std::getenv("PATH");
    const std::string kept = old_path ? old_path : "";
    ::setenv("PATH", s.dir.path().c_str(), 1);
    const auto on_path = detail::owning_package(s.exe);
    const bool replaceable = detail::check_replaceable(s.exe).ok();
    ::setenv("PATH", kept.c_str(), 1);
    ASSERT_TRUE(on_path.ok()) << on_path.error();
    EXPECT_EQ(on_path.value(), std::nullopt);
    EXPECT_TRUE(replaceable);
}

// The path goes to dpkg-query as one argument, after "--", with its
// wildcard characters escaped so that it matches only itself; reached
// through a link, the resolved path is asked too, and either answers.
TEST(PackageGuard, AsksForThePathAsGivenAndResolved) {
    StandIn s("opt/kx71r [test]*?");
    const path link = s.dir.path() / "link";
    test::fs::create_directory_symlink(s.app, link);
    const path through_link = link / "kx71r-term";
    std::string escaped = s.exe.string();
    for (const std::string wildcard : {"[", "]", "*", "?"}) escaped = replace_all(escaped, wildcard, "\\" + wildcard);
    s.answer("kx71r-term: {exe}\n", "dpkg-query: no path found matching pattern " + through_link.string() + "\n", 1);

    const auto owner = detail::owning_package(through_link, s.program.string());
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(owner.value(), "kx71r-term");
    EXPECT_EQ(s.given_args(), (std::vector<std::string>{"-S", "--", through_link.string(), escaped}));
}

// The machine's own dpkg-query, where there is one, names the package of one
// of its own files.
TEST(PackageGuard, MachinesDpkgQueryNamesItsOwnPackage) {
    const auto which = test::run({"sh", "-c", "command -v dpkg-query"});
    if (which.status != 0) GTEST_SKIP() << "no dpkg-query on this machine";
    const path dpkg_query = which.out.substr(0, which.out.find('\n'));
    const auto owner = detail::owning_package(dpkg_query);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(owner.value(), "dpkg");
    EXPECT_FALSE(detail::check_replaceable(dpkg_query).ok());
    const auto not_owned = detail::owning_package(TempDir().path() / "kx71r-term");
    ASSERT_TRUE(not_owned.ok()) << not_owned.error();
    EXPECT_EQ(not_owned.value(), std::nullopt);
}

}  // namespace
}  // namespace kx71r::updater
