// The Debian package and the release archive as cpack makes them from this
// build: control data, the files with their places and modes, and the files'
// contents against their sources.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kx71r::updater::test::read_file;
using kx71r::updater::test::run;
using kx71r::updater::test::TempDir;

const std::string ICONS = std::string(KX71R_SOURCE_DIR) + "/apps/vedo/config/icons/";

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// path (without the leading "./" or the archive's top folder) -> mode and owner
std::map<std::string, std::string> file_listing(const std::string& verbose_listing, const std::string& strip) {
    std::map<std::string, std::string> files;
    std::istringstream in(verbose_listing);
    std::string mode, owner, size, date, time, path;
    while (in >> mode >> owner >> size >> date >> time >> path) {
        if (mode[0] == 'd') continue;
        EXPECT_EQ(path.rfind(strip, 0), 0u) << path;
        files[path.substr(strip.size())] = mode + " " + owner;
    }
    return files;
}

class Packages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const auto r = run({"cpack", "--config", KX71R_CPACK_CONFIG, "-B", dir_->path().string()});
        ASSERT_EQ(r.status, 0) << r.out;
        for (const auto& e : fs::directory_iterator(dir_->path())) {
            if (e.path().extension() == ".deb") deb_ = e.path();
            if (e.path().string().ends_with(".tar.gz")) archive_ = e.path();
        }
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override {
        ASSERT_FALSE(deb_.empty()) << "no .deb made";
        ASSERT_FALSE(archive_.empty()) << "no release archive made";
    }

    static std::string field(const std::string& name) {
        const auto r = run({"dpkg-deb", "-f", deb_.string(), name});
        EXPECT_EQ(r.status, 0) << r.out;
        return trim(r.out);
    }

    static TempDir* dir_;
    static fs::path deb_;
    static fs::path archive_;
};
TempDir* Packages::dir_ = nullptr;
fs::path Packages::deb_;
fs::path Packages::archive_;

// Every file the packages carry, below /usr in the Debian package and below
// the top folder in the archive. No icon.ico or icon.icns: those are the
// Windows and macOS forms.
const std::map<std::string, std::string> EXPECTED_FILES = {
    {"bin/kx71r-term", "-rwxr-xr-x root/root"},
    {"lib/udev/rules.d/70-kx71r.rules", "-rw-r--r-- root/root"},
    {"share/applications/com.tessolux.kx71r-vedo.desktop", "-rw-r--r-- root/root"},
    {"share/icons/hicolor/32x32/apps/kx71r-term.png", "-rw-r--r-- root/root"},
    {"share/icons/hicolor/128x128/apps/kx71r-term.png", "-rw-r--r-- root/root"},
    {"share/icons/hicolor/128x128@2/apps/kx71r-term.png", "-rw-r--r-- root/root"},
};

TEST_F(Packages, DebianControl) {
    EXPECT_EQ(field("Package"), "kx71r-term");
    EXPECT_EQ(field("Version"), KX71R_VERSION);
    EXPECT_EQ(field("Architecture"), trim(run({"dpkg", "--print-architecture"}).out));
    EXPECT_EQ(field("Section"), "electronics");
    EXPECT_NE(field("Maintainer"), "");
    const std::string description = field("Description");
    EXPECT_EQ(description.substr(0, description.find('\n')),
              "KX71R Vedo - developer terminal for the TESSOLUX KX71R keypad/LED tester");
    // The run-time libraries of the window, the webview and the C++ runtime.
    const std::string depends = field("Depends");
    for (const char* package : {"libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0",
                                "libbrotli1", "libfmt9"}) {
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    }
}

TEST_F(Packages, DebianFiles) {
    const auto r = run({"dpkg-deb", "-c", deb_.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(KX71R_UDEV_RULE)) << KX71R_UDEV_RULE << " is not written yet";
    EXPECT_EQ(file_listing(r.out, "./usr/"), EXPECTED_FILES);
}

TEST_F(Packages, FilesAreTheSources) {
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb_.string(), root.path().string()}).status, 0);
    const fs::path usr = root.path() / "usr";
    EXPECT_EQ(read_file(usr / "share/icons/hicolor/32x32/apps/kx71r-term.png"), read_file(ICONS + "32x32.png"));
    EXPECT_EQ(read_file(usr / "share/icons/hicolor/128x128/apps/kx71r-term.png"), read_file(ICONS + "128x128.png"));
    EXPECT_EQ(read_file(usr / "share/icons/hicolor/128x128@2/apps/kx71r-term.png"),
              read_file(ICONS + "128x128@2x.png"));
    if (fs::exists(KX71R_UDEV_RULE)) {
        EXPECT_EQ(read_file(usr / "lib/udev/rules.d/70-kx71r.rules"), read_file(KX71R_UDEV_RULE));
    }

    // The desktop entry starts the installed program with its icon.
    const std::string entry = read_file(usr / "share/applications/com.tessolux.kx71r-vedo.desktop");
    for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=KX71R Vedo\n", "\nExec=kx71r-term\n",
                             "\nIcon=kx71r-term\n", "\nTerminal=false\n"}) {
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    }

    // The program is an executable of this machine, and the same one the
    // release archive carries.
    const std::string program = read_file(usr / "bin/kx71r-term");
    ASSERT_GT(program.size(), 4u);
    EXPECT_EQ(program.substr(0, 4), "\x7f" "ELF");
    TempDir unpacked;
    ASSERT_EQ(run({"tar", "-xzf", archive_.string(), "-C", unpacked.path().string()}).status, 0);
    EXPECT_EQ(read_file(unpacked.path() / KX71R_ARCHIVE_TOP / "bin/kx71r-term"), program);
}

TEST_F(Packages, ReleaseArchiveLayout) {
    // One top folder named like the archive; the self-update takes
    // bin/kx71r-term out of it.
    EXPECT_EQ(archive_.filename().string(), std::string(KX71R_ARCHIVE_TOP) + ".tar.gz");
    const auto r = run({"tar", "-tzvf", archive_.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_listing(r.out, std::string(KX71R_ARCHIVE_TOP) + "/"), EXPECTED_FILES);
}

}  // namespace
