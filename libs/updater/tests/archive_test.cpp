// Taking the program out of release archives written by GNU tar in its
// formats: long names (GNU long-name entries, pax headers, the ustar
// prefix), "./" names, the archive's top level, and entries that must not be
// taken (links, files deeper down).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "archive.hpp"
#include "fixture.hpp"

namespace kx71r::updater {
namespace {

using test::fs::path;
using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

// Checks that detail::extract_entry() finds the program in archives of several formats and reports
// an error for links, wrong places and damaged files. Each test builds a folder tree, packs it
// with the system's tar, and hands the extractor one descriptor to read the archive from and one
// to write the program to. The result is judged by the written bytes or by a part of the error
// text. The descriptors belong to a small owner that closes them at the end of its scope.
struct Fd {
    int fd;
    explicit Fd(const path& p, int flags) : fd(::open(p.c_str(), flags | O_CLOEXEC, 0600)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(ReleaseArchive, FormatsAndNames) {
    const std::string program = "#!/bin/sh\necho new\n";
    // The part before the x's has 30 characters, so this folder name has 120 and cannot fit the
    // 100-byte name field of a tar header.
    const std::string long_top = "kx71r-term-0.2.0-linux-x86_64-" + std::string(90, 'x');  // > 100 alone
    // Under 100 alone, over 100 with "/bin/kx71r-term": ustar splits it into prefix and name.
    const std::string mid_top = "kx71r-term-0.2.0-linux-x86_64-" + std::string(60, 'x');
    struct Case {
        const char* name;
        std::string format;
        std::string top;     // "" puts bin/ at the archive's top level
        bool dot_names;      // archive "." so that names start with "./"
        std::string entry;   // where the program lies below top
        const char* error;   // nullptr: found
    };
    // In the failing rows, "a/b" puts the program two folders down, where one is accepted, and
    // "kx71r-term2" begins with the wanted name, so a mere prefix match would wrongly take it.
    const std::vector<Case> cases = {
        {"gnu", "gnu", "kx71r-term-0.2.0", false, "bin/kx71r-term", nullptr},
        {"gnu long name", "gnu", long_top, false, "bin/kx71r-term", nullptr},
        {"pax long name", "pax", long_top, false, "bin/kx71r-term", nullptr},
        {"ustar prefix", "ustar", mid_top, false, "bin/kx71r-term", nullptr},
        {"v7", "v7", "kx71r-term-0.2.0", false, "bin/kx71r-term", nullptr},
        {"dot names", "gnu", "kx71r-term-0.2.0", true, "bin/kx71r-term", nullptr},
        {"top level", "gnu", "", false, "bin/kx71r-term", nullptr},
        {"too deep", "gnu", "a/b", false, "bin/kx71r-term", "holds no bin/kx71r-term"},
        {"other name", "gnu", "kx71r-term-0.2.0", false, "bin/kx71r-term2", "holds no bin/kx71r-term"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that output left by the case before cannot pass for this
        // one's.
        TempDir work;
        const path root = work.path() / "root";
        const path file = root / c.top / c.entry;
        test::fs::create_directories(file.parent_path());
        write_file(file, program);
        const path archive = work.path() / "a.tar.gz";
        std::vector<std::string> argv = {"tar", "--format=" + c.format, "-czf", archive.string(), "-C",
                                         root.string()};
        if (c.dot_names) {
            argv.push_back(".");
        } else {
            // tar is given the first folder only: for "a/b" the slash is at 1 and the argument is
            // "a". Without a slash, find returns npos and substr keeps the whole name.
            argv.push_back(c.top.empty() ? "bin" : c.top.substr(0, c.top.find('/')));
        }
        const auto made = run(argv);
        ASSERT_EQ(made.status, 0) << made.out;

        Fd in(archive, O_RDONLY);
        const path out_path = work.path() / "out";
        Fd out(out_path, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(in.fd, 0);
        ASSERT_GE(out.fd, 0);
        const auto r = detail::extract_entry(in.fd, "bin/kx71r-term", out.fd, UINT64_MAX);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(read_file(out_path), program);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

// Packs the program's name as a symbolic link and then as a hard link. Both must be reported as if
// the program were absent.
TEST(ReleaseArchive, LinksAreNotTaken) {
    TempDir work;
    const path bin = work.path() / "root" / "top" / "bin";
    test::fs::create_directories(bin);
    write_file(work.path() / "root" / "top" / "real", "real bytes");
    for (const char* kind : {"symlink", "hardlink"}) {
        SCOPED_TRACE(kind);
        // Creating a link over an existing name fails, so the one from the pass before has to go.
        // On the first pass there is nothing to remove, which is not an error.
        test::fs::remove(bin / "kx71r-term");
        if (std::string(kind) == "symlink") {
            // tar stores the link with its target's path and does not read the file behind it.
            test::fs::create_symlink("/etc/passwd", bin / "kx71r-term");
        } else {
            // tar stores the bytes under the first name it meets and writes a mere link record for
            // the second, which is why the order of the names below matters.
            test::fs::create_hard_link(work.path() / "root" / "top" / "real", bin / "kx71r-term");
        }
        const path archive = work.path() / "a.tar.gz";
        // "real" first, so that the program's name is the hard link.
        ASSERT_EQ(run({"tar", "-czf", archive.string(), "-C", (work.path() / "root").string(), "top/real",
                       "top/bin/kx71r-term"})
                      .status,
                  0);
        Fd in(archive, O_RDONLY);
        Fd out(work.path() / "out", O_WRONLY | O_CREAT | O_TRUNC);
        const auto r = detail::extract_entry(in.fd, "bin/kx71r-term", out.fd, UINT64_MAX);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("holds no bin/kx71r-term"), std::string::npos) << r.error();
        // Opening with O_TRUNC emptied the file, so an empty result shows that nothing was written
        // before the error.
        EXPECT_EQ(read_file(work.path() / "out"), "");
    }
}

// Feeds the extractor two broken gzip files and one plain tar with a bad header. Each must give an
// error; what the output holds by then is not checked.
TEST(ReleaseArchive, DamagedArchives) {
    TempDir work;
    const path root = work.path() / "root";
    test::fs::create_directories(root / "top" / "bin");
    write_file(root / "top" / "bin" / "kx71r-term", std::string(50000, 'p'));
    const path archive = work.path() / "a.tar.gz";
    ASSERT_EQ(run({"tar", "-czf", archive.string(), "-C", root.string(), "top"}).status, 0);
    const std::string good = read_file(archive);
    // The checksum case has to change a header byte itself. In the gzipped file a flipped bit
    // would damage the compressed stream instead.
    const path plain = work.path() / "a.tar";
    ASSERT_EQ(run({"tar", "-cf", plain.string(), "-C", root.string(), "top"}).status, 0);
    std::string bad_checksum = read_file(plain);
    // Turns the 't' of "top/" (0x74) into 'u' (0x75). The header stores the sum of its bytes,
    // which is now off by one.
    bad_checksum[0] ^= 0x01;  // the first header's name

    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"cut in the middle", good.substr(0, good.size() / 2), "not a valid archive"},
        {"empty", "", "not a valid archive"},
        {"header checksum", bad_checksum, "checksum is wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const path damaged = work.path() / "damaged";
        write_file(damaged, c.bytes);
        Fd in(damaged, O_RDONLY);
        Fd out(work.path() / "out", O_WRONLY | O_CREAT | O_TRUNC);
        const auto r = detail::extract_entry(in.fd, "bin/kx71r-term", out.fd, UINT64_MAX);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

}  // namespace
}  // namespace kx71r::updater
