// The package-manager guard of the install: a program that dpkg installed is
// never replaced by the self-update, even by a user (root) who could write
// into its folder; a copy dpkg does not know is replaceable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "install.hpp"

namespace kx71r::updater {
namespace {

using test::fs::path;
using test::TempDir;
using test::write_file;

struct DpkgFixture {
    TempDir dir;
    path info = dir.path() / "info";
    path app = dir.path() / "usr" / "bin";
    path exe = app / "kx71r-term";

    DpkgFixture() {
        test::fs::create_directories(info);
        test::fs::create_directories(app);
        write_file(exe, "old program");
    }
};

TEST(PackageGuard, OwnerFoundOnlyForTheExactPath) {
    struct Case {
        const char* name;
        const char* list_file;
        std::vector<std::string> extra_lines;  // besides the usual folders
        bool listed;                           // the executable's own line is in the list
        std::optional<std::string> owner;
    };
    const std::vector<Case> cases = {
        {"plain list", "kx71r-vedo.list", {}, true, "kx71r-vedo"},
        {"multi-arch list", "kx71r-vedo:amd64.list", {}, true, "kx71r-vedo"},
        {"only the folder", "coreutils.list", {}, false, std::nullopt},
        {"a longer name", "other.list", {"kx71r-term-old"}, false, std::nullopt},
        {"not a list file", "kx71r-vedo.md5sums", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DpkgFixture f;
        std::string text = "/.\n" + f.dir.path().string() + "/usr\n" + f.app.string() + "\n";
        for (const auto& extra : c.extra_lines) text += (f.app / extra).string() + "\n";
        if (c.listed) text += f.exe.string() + "\n";
        write_file(f.info / c.list_file, text);
        EXPECT_EQ(detail::owning_package(f.exe, f.info), c.owner);
        const auto r = detail::check_replaceable(f.exe, f.info);
        EXPECT_EQ(r.ok(), !c.owner.has_value());
        if (c.owner) {
            EXPECT_NE(r.error().find("belongs to the package " + *c.owner), std::string::npos) << r.error();
            EXPECT_NE(r.error().find("package manager"), std::string::npos) << r.error();
        }
    }
}

TEST(PackageGuard, PathThroughALinkIsTheListedFile) {
    DpkgFixture f;
    write_file(f.info / "kx71r-vedo.list", f.exe.string() + "\n");
    const path link = f.dir.path() / "bin";
    test::fs::create_directory_symlink(f.app, link);
    EXPECT_EQ(detail::owning_package(link / "kx71r-term", f.info), "kx71r-vedo");
}

TEST(PackageGuard, NoPackageDatabaseMeansNoOwner) {
    DpkgFixture f;
    EXPECT_EQ(detail::owning_package(f.exe, f.dir.path() / "missing"), std::nullopt);
    EXPECT_TRUE(detail::check_replaceable(f.exe, f.dir.path() / "missing").ok());
}

}  // namespace
}  // namespace kx71r::updater
