// The Debian package and the release archive as cpack makes them from this
// build: control data, the files with their places and modes, and the files'
// contents against their sources; the copyright file against what the page's
// build says its bundle holds and against the Debian copyright files of the
// libraries compiled in; the changelog and the manual page.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kx71r::updater::test::read_file;
using kx71r::updater::test::run;
using kx71r::updater::test::TempDir;
using kx71r::updater::test::write_file;

const std::string ICONS = std::string(KX71R_SOURCE_DIR) + "/apps/vedo/config/icons/";
const std::string ADDITIONS = std::string(KX71R_SOURCE_DIR) + "/apps/vedo/packaging/licence_additions.json";
const std::string DEB_COPYRIGHT = "usr/share/doc/kx71r-term/copyright";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What the Debian package's copyright file writes for a licence Debian keeps
// in /usr/share/common-licenses, as parsed field text.
std::string common_licence_reference(const std::string& license, const std::string& file) {
    return "On Debian systems, the full text of the " + license + " licence is in\n" + file + ".\n";
}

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
const std::map<std::string, std::string> COMMON_FILES = {
    {"bin/kx71r-term", "-rwxr-xr-x root/root"},
    {"lib/udev/rules.d/70-kx71r.rules", "-rw-r--r-- root/root"},
    {"share/applications/com.tessolux.kx71r-vedo.desktop", "-rw-r--r-- root/root"},
    {"share/icons/hicolor/32x32/apps/kx71r-term.png", "-rw-r--r-- root/root"},
    {"share/icons/hicolor/128x128/apps/kx71r-term.png", "-rw-r--r-- root/root"},
    {"share/icons/hicolor/128x128@2/apps/kx71r-term.png", "-rw-r--r-- root/root"},
};

std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string>& more) {
    files.insert(more.begin(), more.end());
    return files;
}

// The Debian package keeps its documents where Debian does; the archive has
// its copyright file in its top folder, beside bin/.
const std::map<std::string, std::string> DEBIAN_FILES =
    with(COMMON_FILES, {{"share/doc/kx71r-term/copyright", "-rw-r--r-- root/root"},
                        {"share/doc/kx71r-term/changelog.gz", "-rw-r--r-- root/root"},
                        {"share/man/man1/kx71r-term.1.gz", "-rw-r--r-- root/root"}});
const std::map<std::string, std::string> ARCHIVE_FILES = with(COMMON_FILES, {{"copyright", "-rw-r--r-- root/root"}});

// A machine-readable copyright file as paragraphs of fields: each field's
// first line, and its text (the continuation lines, " ." read as an empty
// line).
struct Field {
    std::string value;
    std::string text;
};
using Paragraph = std::map<std::string, Field>;

std::vector<Paragraph> parse_copyright(const std::string& file_text) {
    std::vector<Paragraph> paragraphs(1);
    std::string field;
    std::istringstream in(file_text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
        } else if (line[0] == ' ') {
            EXPECT_FALSE(field.empty()) << "a continuation line outside a field: " << line;
            paragraphs.back()[field].text += (line == " ." ? "" : line.substr(1)) + "\n";
        } else {
            const auto colon = line.find(':');
            EXPECT_NE(colon, std::string::npos) << "not a field: " << line;
            field = line.substr(0, colon);
            EXPECT_FALSE(paragraphs.back().count(field)) << field << " twice in one paragraph";
            paragraphs.back()[field].value = colon + 1 < line.size() ? line.substr(colon + 2) : "";
        }
    }
    if (paragraphs.back().empty()) paragraphs.pop_back();
    return paragraphs;
}

// A licence text as its lines, without line ends' spaces or the empty lines
// around it, so that the copyright file's form and the package's own file
// compare.
std::string normalized(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        lines.push_back(line);
    }
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// The paragraph whose field `name` has the first line `value`, or null.
const Paragraph* find_paragraph(const std::vector<Paragraph>& paragraphs, const std::string& name,
                                const std::string& value) {
    for (const auto& p : paragraphs) {
        const auto it = p.find(name);
        if (it != p.end() && it->second.value == value) return &p;
    }
    return nullptr;
}

std::string gunzip(const fs::path& file) {
    const auto r = run({"gzip", "-dc", file.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// gzip -9n: no file name or time in the header, and the best compression
// (Debian's tools and lintian want both, for packages that build the same
// twice).
void expect_gzip_9n(const fs::path& file) {
    const std::string bytes = read_file(file);
    ASSERT_GT(bytes.size(), 10u) << file;
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << file;
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]) & 0x08, 0) << file << " names its file";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << file << " has a time";
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 2) << file << " is not compressed at the highest level";
}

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
    EXPECT_EQ(file_listing(r.out, "./usr/"), DEBIAN_FILES);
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

// The program is built as Debian builds its own packages
// (cmake/hardening.cmake): bound at start with its relocations then made
// read-only (full RELRO), a position-independent executable, with the stack
// protector and glibc's fortified calls; and it has no .comment section.
TEST_F(Packages, ProgramIsHardened) {
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb_.string(), root.path().string()}).status, 0);
    const std::string program = (root.path() / "usr/bin/kx71r-term").string();

    const auto dynamic = run({"readelf", "-dW", program});
    ASSERT_EQ(dynamic.status, 0) << dynamic.out;
    std::string flags, flags_1;
    std::istringstream lines(dynamic.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(FLAGS)") != std::string::npos) flags = line;
        if (line.find("(FLAGS_1)") != std::string::npos) flags_1 = line;
    }
    EXPECT_NE(flags.find("BIND_NOW"), std::string::npos) << dynamic.out;
    EXPECT_NE(flags_1.find(" NOW"), std::string::npos) << dynamic.out;
    EXPECT_NE(flags_1.find(" PIE"), std::string::npos) << dynamic.out;

    const auto headers = run({"readelf", "-lW", program});
    ASSERT_EQ(headers.status, 0) << headers.out;
    EXPECT_NE(headers.out.find("GNU_RELRO"), std::string::npos) << headers.out;

    // What it imports: the stack protector's failure call and the _chk forms
    // of the calls that _FORTIFY_SOURCE checks.
    const auto symbols = run({"readelf", "-W", "--dyn-syms", program});
    ASSERT_EQ(symbols.status, 0) << symbols.out;
    std::set<std::string> imported;
    std::istringstream rows(symbols.out);
    for (std::string row; std::getline(rows, row);) {
        std::istringstream words(row);
        std::vector<std::string> columns;
        for (std::string w; words >> w;) columns.push_back(w);
        // Num: Value Size Type Bind Vis Ndx Name
        if (columns.size() >= 8 && columns[6] == "UND") imported.insert(columns[7].substr(0, columns[7].find('@')));
    }
    EXPECT_TRUE(imported.count("__stack_chk_fail")) << "no stack protector";
    std::vector<std::string> fortified;
    for (const auto& name : imported) {
        if (name.starts_with("__") && name.ends_with("_chk") && name != "__stack_chk_fail") fortified.push_back(name);
    }
    EXPECT_FALSE(fortified.empty()) << "no fortified call";
    EXPECT_TRUE(std::find(fortified.begin(), fortified.end(), "__memcpy_chk") != fortified.end());

    const auto sections = run({"readelf", "-SW", program});
    ASSERT_EQ(sections.status, 0) << sections.out;
    EXPECT_EQ(sections.out.find(" .comment "), std::string::npos) << sections.out;
}

TEST_F(Packages, ReleaseArchiveLayout) {
    // One top folder named like the archive; the self-update takes
    // bin/kx71r-term out of it.
    EXPECT_EQ(archive_.filename().string(), std::string(KX71R_ARCHIVE_TOP) + ".tar.gz");
    const auto r = run({"tar", "-tzvf", archive_.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_listing(r.out, std::string(KX71R_ARCHIVE_TOP) + "/"), ARCHIVE_FILES);

    // Its copyright file is the Debian package's, but for the licences that
    // Debian keeps in /usr/share/common-licenses: the archive, for any Linux
    // system, has their full text where the Debian package names the file.
    TempDir unpacked;
    ASSERT_EQ(run({"tar", "-xzf", archive_.string(), "-C", unpacked.path().string()}).status, 0);
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb_.string(), root.path().string()}).status, 0);
    const auto archive_file = read_file(unpacked.path() / KX71R_ARCHIVE_TOP / "copyright");
    const auto deb_file = read_file(root.path() / DEB_COPYRIGHT);
    const auto archive = parse_copyright(archive_file);
    const auto deb = parse_copyright(deb_file);
    ASSERT_EQ(archive.size(), deb.size());
    int written_out = 0;
    for (std::size_t i = 0; i < deb.size(); ++i) {
        ASSERT_EQ(archive[i].size(), deb[i].size()) << "paragraph " << i;
        for (const auto& [name, f] : deb[i]) {
            SCOPED_TRACE("paragraph " + std::to_string(i) + ", " + name);
            ASSERT_TRUE(archive[i].count(name));
            EXPECT_EQ(archive[i].at(name).value, f.value);
            std::string expected = f.text;
            for (const auto& addition : nlohmann::json::parse(read_file(ADDITIONS))) {
                const std::string license = addition.at("license");
                const std::string text_file = addition.at("text");
                const auto reference = common_licence_reference(license, text_file);
                if (expected.find(reference) == std::string::npos) continue;
                expected = replace_all(expected, reference, normalized(read_file(text_file)));
                ++written_out;
            }
            EXPECT_EQ(archive[i].at(name).text, expected);
        }
    }
    EXPECT_GT(written_out, 0) << "no licence text that the archive writes out";
    EXPECT_EQ(deb_file.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"), std::string::npos);
    EXPECT_NE(archive_file.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"), std::string::npos);
}

// Each package that the page build lists as bundled has its paragraph, with
// the licence and the licence text the package carries; so has the Roboto
// font the page carries, under the whole SIL Open Font License.
TEST_F(Packages, CopyrightNamesEveryPackageThePageBundles) {
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb_.string(), root.path().string()}).status, 0);
    const auto paragraphs = parse_copyright(read_file(root.path() / "usr/share/doc/kx71r-term/copyright"));
    const auto bundled = nlohmann::json::parse(read_file(KX71R_PAGE_LICENSES));
    ASSERT_TRUE(bundled.is_array());

    std::set<std::string> names;
    for (const auto& package : bundled) {
        const std::string name = package.at("name");
        const std::string version = package.at("version");
        names.insert(name);
        SCOPED_TRACE(name + " " + version);
        const Paragraph* p = nullptr;
        for (const auto& candidate : paragraphs) {
            const auto comment = candidate.find("Comment");
            if (comment != candidate.end() && comment->second.value.rfind(name + " " + version + ",", 0) == 0) {
                p = &candidate;
            }
        }
        ASSERT_NE(p, nullptr) << "no paragraph for it";
        EXPECT_NE(p->at("Files").value.find("node_modules/" + name + "/*"), std::string::npos) << p->at("Files").value;
        EXPECT_NE(p->at("Copyright").value, "");
        // Each holder is a notice of its own: no second notice or file name
        // run into it.
        std::istringstream holders(p->at("Copyright").value + "\n" + p->at("Copyright").text);
        for (std::string holder; std::getline(holders, holder);) {
            EXPECT_EQ(holder.find("Copyright"), std::string::npos) << holder;
            EXPECT_EQ(holder.find(": "), std::string::npos) << holder;
        }
        std::string license = package.at("identifier");
        for (const auto& addition : nlohmann::json::parse(read_file(ADDITIONS))) {
            if (addition.at("package") == name) license += " and " + addition.at("license").get<std::string>();
        }
        EXPECT_EQ(p->at("License").value, license);
        ASSERT_TRUE(package.contains("text"));
        const std::string own_text = normalized(package.at("text"));
        EXPECT_EQ(normalized(p->at("License").text).substr(0, own_text.size()), own_text);
        if (license == package.at("identifier")) {
            EXPECT_EQ(normalized(p->at("License").text), own_text);
        }
    }
    // A copy nested in another package's folder is named only when that
    // package is bundled too.
    for (const auto& p : paragraphs) {
        if (!p.count("Files")) continue;
        std::istringstream files(p.at("Files").value);
        for (std::string path; files >> path;) {
            const auto nested = path.rfind("/node_modules/");
            const auto top = path.find("node_modules/");
            if (nested == std::string::npos || nested < top + 1) continue;
            const std::string parent = path.substr(top + 13, nested - top - 13);
            EXPECT_TRUE(names.count(parent)) << path << ": " << parent << " is not bundled";
        }
    }
    // The list is the bundle's, not an empty or cut one.
    for (const char* name :
         {"react", "react-dom", "scheduler", "@mui/material", "@emotion/react", "@fontsource/roboto"}) {
        EXPECT_TRUE(names.count(name)) << name << " is not in the page build's list";
    }
    const auto page_paragraphs = std::count_if(paragraphs.begin(), paragraphs.end(), [](const Paragraph& p) {
        return p.count("Files") && p.at("Files").value.find("apps/vedo/ui/node_modules/") == 0;
    });
    EXPECT_EQ(static_cast<std::size_t>(page_paragraphs), bundled.size()) << "a paragraph for a package not bundled";

    const auto* roboto = find_paragraph(paragraphs, "Files", "apps/vedo/ui/node_modules/@fontsource/roboto/*");
    ASSERT_NE(roboto, nullptr);
    EXPECT_EQ(roboto->at("Copyright").value,
              "2011 The Roboto Project Authors (https://github.com/googlefonts/roboto-classic)");
    EXPECT_EQ(roboto->at("Copyright").text, "");
    const auto* transition =
        find_paragraph(paragraphs, "Files", "apps/vedo/ui/node_modules/react-transition-group/*");
    ASSERT_NE(transition, nullptr);
    EXPECT_EQ(transition->at("Copyright").value, "2018, React Community");
    EXPECT_EQ(transition->at("Copyright").text, "2013-present, Facebook, Inc.\n");
    EXPECT_EQ(roboto->at("License").value, "OFL-1.1");
    const std::string ofl = roboto->at("License").text;
    for (const char* part : {"SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007", "PREAMBLE", "DEFINITIONS",
                             "PERMISSION & CONDITIONS", "TERMINATION", "DISCLAIMER",
                             "OTHER DEALINGS IN THE FONT SOFTWARE."}) {
        EXPECT_NE(ofl.find(part), std::string::npos) << part;
    }
}

// Each entry of the additions table names a package the bundle holds and
// the package's file that states the added licence; its paragraph gives both
// licences, the added one by Debian's common-licenses file in the Debian
// package (the archive's full text is checked with the archive's layout).
TEST_F(Packages, CopyrightAddsTheLicencesOfTheAdditionsTable) {
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb_.string(), root.path().string()}).status, 0);
    const auto paragraphs = parse_copyright(read_file(root.path() / DEB_COPYRIGHT));
    const auto bundled = nlohmann::json::parse(read_file(KX71R_PAGE_LICENSES));
    const fs::path node_modules = fs::path(KX71R_PAGE_LICENSES).parent_path() / "node_modules";
    const auto additions = nlohmann::json::parse(read_file(ADDITIONS));
    ASSERT_TRUE(additions.is_array());
    ASSERT_FALSE(additions.empty());
    for (const auto& addition : additions) {
        const std::string name = addition.at("package");
        const std::string license = addition.at("license");
        SCOPED_TRACE(name + ", " + license);
        std::string version;
        for (const auto& package : bundled) {
            if (package.at("name") == name) version = package.at("version");
        }
        ASSERT_NE(version, "") << "the table names a package that the page's bundle no longer holds";
        const std::string stated_in = addition.at("stated_in");
        const std::string statement = addition.at("statement");
        EXPECT_NE(read_file(node_modules / name / stated_in).find(statement), std::string::npos)
            << stated_in << " no longer says: " << statement;
        const Paragraph* p = nullptr;
        for (const auto& candidate : paragraphs) {
            if (candidate.count("Comment") && candidate.at("Comment").value.rfind(name + " " + version + ",", 0) == 0) {
                p = &candidate;
            }
        }
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->at("License").value.find(" and " + license), std::string::npos) << p->at("License").value;
        EXPECT_NE(p->at("Comment").value.find(addition.at("covers").get<std::string>()), std::string::npos);
        EXPECT_NE(p->at("Comment").value.find(stated_in), std::string::npos);
        for (const auto& holder : addition.at("holders")) {
            EXPECT_NE(p->at("Copyright").text.find(holder.get<std::string>()), std::string::npos) << holder;
        }
        const std::string text_file = addition.at("text");
        EXPECT_TRUE(fs::exists(text_file)) << text_file;
        EXPECT_NE(p->at("License").text.find(common_licence_reference(license, text_file)), std::string::npos)
            << p->at("License").text;
    }
}

// The file's head and the program's own notice, then the header-only
// libraries compiled into the program, each with its holders and licence as
// the Debian copyright file of its headers gives them.
TEST_F(Packages, CopyrightHasTheProgramsNoticeAndTheLibrariesCompiledIn) {
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb_.string(), root.path().string()}).status, 0);
    const auto paragraphs = parse_copyright(read_file(root.path() / "usr/share/doc/kx71r-term/copyright"));
    ASSERT_GE(paragraphs.size(), 2u);
    EXPECT_EQ(paragraphs[0].at("Format").value, "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_EQ(paragraphs[0].at("Upstream-Name").value, "KX71R Vedo");
    EXPECT_EQ(paragraphs[1].at("Files").value, "*");
    EXPECT_EQ(paragraphs[1].at("Copyright").value, "TESSOLUX");
    EXPECT_EQ(paragraphs[1].at("License").value, "proprietary");
    EXPECT_NE(paragraphs[1].at("License").text.find("All rights reserved."), std::string::npos);

    struct Library {
        const char* files;
        const char* debian_copyright;
        const char* license;
        const char* a_holder;  // one the Debian file must still give, so that it is read at all
    };
    const std::vector<Library> libraries = {
        {"usr/include/nlohmann/*", "/usr/share/doc/nlohmann-json3-dev/copyright", "Expat", "Niels Lohmann"},
        {"usr/include/asio.hpp usr/include/asio/*", "/usr/share/doc/libasio-dev/copyright", "Boost",
         "Christopher M. Kohlhoff"},
        {"usr/include/spdlog/*", "/usr/share/doc/libspdlog-dev/copyright", "Expat", "Gabi Melman"},
    };
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.files);
        const auto* p = find_paragraph(paragraphs, "Files", library.files);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->at("License").value, library.license);
        // The licence's text, in the paragraph that gives it, and the holders
        // of every paragraph of the headers (all files, or include/).
        std::string text;
        std::vector<std::string> expected_holders;
        for (const auto& debian : parse_copyright(read_file(library.debian_copyright))) {
            const auto license = debian.find("License");
            if (license == debian.end() || license->second.value != library.license) continue;
            text += license->second.text;
            const auto files = debian.find("Files");
            if (files == debian.end()) continue;
            std::istringstream patterns(files->second.value + " " + files->second.text);
            bool headers = false;
            for (std::string pattern; patterns >> pattern;) headers |= pattern == "*" || pattern.starts_with("include/");
            if (!headers) continue;
            std::istringstream lines(debian.at("Copyright").value + "\n" + debian.at("Copyright").text);
            for (std::string line; std::getline(lines, line);) {
                line = trim(line);
                while (!line.empty() && line.front() == ' ') line.erase(line.begin());
                if (!line.empty()) expected_holders.push_back(line);
            }
        }
        ASSERT_NE(text, "");
        EXPECT_EQ(p->at("License").text, text);
        const std::string holders = p->at("Copyright").value + "\n" + p->at("Copyright").text;
        ASSERT_FALSE(expected_holders.empty());
        for (const auto& holder : expected_holders) EXPECT_NE(holders.find(holder), std::string::npos) << holder;
        EXPECT_NE(holders.find(library.a_holder), std::string::npos);
    }
}

// The changelog is the repository's, with an entry for this version, and the
// manual page names the program's log, data folder and the udev rule; both
// are compressed the way Debian wants.
TEST_F(Packages, ChangelogAndManualPage) {
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb_.string(), root.path().string()}).status, 0);
    const fs::path changelog = root.path() / "usr/share/doc/kx71r-term/changelog.gz";
    const fs::path manual = root.path() / "usr/share/man/man1/kx71r-term.1.gz";
    expect_gzip_9n(changelog);
    expect_gzip_9n(manual);

    EXPECT_EQ(gunzip(changelog), read_file(std::string(KX71R_SOURCE_DIR) + "/apps/vedo/packaging/changelog"));
    const fs::path plain = root.path() / "changelog";
    write_file(plain, gunzip(changelog));
    const auto parsed = run({"dpkg-parsechangelog", "-l", plain.string(), "-S", "Version"});
    EXPECT_EQ(parsed.status, 0) << parsed.out;
    EXPECT_EQ(trim(parsed.out), KX71R_VERSION);

    const std::string page = gunzip(manual);
    for (const char* part : {".TH KX71R\\-TERM 1 ", "\"kx71r\\-term " KX71R_VERSION "\"", ".SH NAME\nkx71r\\-term \\- ",
                             "/logs/KX71R Vedo.log", "com.tessolux.kx71r\\-vedo/webview/", "/usr/lib/udev/rules.d",
                             "70\\-kx71r.rules", "dialout", "XDG_DATA_HOME", "KX71R_UPDATE_CHECK"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(page.find('@'), std::string::npos) << "a value left unfilled";
}

// The page's packages are written from the build's list only when each can
// be named in full: a package without a licence, or one the lock file does
// not place, stops the build instead of leaving the file short.
TEST(CopyrightFile, RefusesAPackageItCannotName) {
    TempDir dir;
    const fs::path notice = dir.path() / "notice";
    const fs::path lock = dir.path() / "package-lock.json";
    write_file(notice, "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n");
    write_file(lock, R"({"packages": {"": {}, "node_modules/a": {"version": "1.0.0"},
                                      "node_modules/x/node_modules/a": {"version": "2.0.0"}}})");
    struct Case {
        const char* name;
        const char* list;
        const char* refusal;  // empty: written
    };
    const std::vector<Case> cases = {
        {"named in full",
         R"([{"name": "a", "version": "2.0.0", "identifier": "MIT", "text": "Copyright (c) A\n\nMIT"}])", ""},
        {"no licence text", R"([{"name": "a", "version": "1.0.0", "identifier": "MIT"}])",
         "the page's bundle holds a 1.0.0, which has no licence file"},
        {"no licence", R"([{"name": "a", "version": "1.0.0", "text": "Copyright (c) A"}])",
         "the page's bundle holds a 1.0.0, whose package.json names no licence"},
        {"a version not installed", R"([{"name": "a", "version": "3.0.0", "identifier": "MIT", "text": "MIT"}])",
         "the page's bundle holds a 3.0.0, which "},
        {"an empty list", "[]", "lists no packages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path list = dir.path() / "licenses.json";
        const fs::path out = dir.path() / "copyright";
        fs::remove(out);
        write_file(list, c.list);
        const auto r = run({KX71R_COPYRIGHT_TOOL, out.string(), "--program", notice.string(), "--page", list.string(),
                            lock.string(), "apps/vedo/ui/"});
        if (std::string(c.refusal).empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            const auto paragraphs = parse_copyright(read_file(out));
            ASSERT_EQ(paragraphs.size(), 2u);
            EXPECT_EQ(paragraphs[1].at("Files").value, "apps/vedo/ui/node_modules/x/node_modules/a/*");
            EXPECT_EQ(paragraphs[1].at("Copyright").value, "A");
            EXPECT_EQ(paragraphs[1].at("License").text, "Copyright (c) A\n\nMIT\n");
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// Writes the copyright file of one or more page packages with the tool and
// gives its paragraphs after the notice, or the tool's exit status and
// message.
struct ToolRun {
    int status = 0;
    std::string out;
    std::vector<Paragraph> paragraphs;
};

ToolRun run_tool(const TempDir& dir, const std::string& list, const std::string& lock,
                 const std::vector<std::string>& more = {}) {
    const fs::path notice = dir.path() / "notice";
    const fs::path list_file = dir.path() / "licenses.json";
    const fs::path lock_file = dir.path() / "package-lock.json";
    const fs::path out = dir.path() / "copyright";
    fs::remove(out);
    write_file(notice, "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n");
    write_file(list_file, list);
    write_file(lock_file, lock);
    std::vector<std::string> argv = {KX71R_COPYRIGHT_TOOL, out.string(), "--program", notice.string(), "--page",
                                     list_file.string(), lock_file.string(), "apps/vedo/ui/"};
    argv.insert(argv.end(), more.begin(), more.end());
    const auto r = run(argv);
    ToolRun result{r.status, r.out, {}};
    if (r.status == 0) {
        result.paragraphs = parse_copyright(read_file(out));
        result.paragraphs.erase(result.paragraphs.begin());
    } else {
        EXPECT_FALSE(fs::exists(out));
    }
    return result;
}

std::string one_package(const std::string& text) {
    return nlohmann::json::array({{{"name", "a"}, {"version", "1.0.0"}, {"identifier", "MIT"}, {"text", text}}}).dump();
}
const char* const LOCK_OF_A = R"({"packages": {"": {}, "node_modules/a": {"version": "1.0.0"}}})";

// The Copyright field holds each notice of the licence text once, wherever it
// stands in its line, without a file name put before the next notice.
TEST(CopyrightFile, HoldersAreTheLicenceTextsNotices) {
    struct Case {
        const char* name;
        const char* text;
        const char* holders;  // the field's value and continuation lines
    };
    const std::vector<Case> cases = {
        {"a notice", "Copyright (c) 2014 Call-Em-All\n\nMIT", "2014 Call-Em-All\n"},
        {"with the sign", "Copyright \u00a9 2020 Someone\n", "2020 Someone\n"},
        {"two notices, a file name between",
         "Copyright 2011 The Roboto Project Authors (https://x) Roboto-Italic[wdth,wght].ttf: Copyright 2011 The Roboto "
         "Project Authors (https://x)\n",
         "2011 The Roboto Project Authors (https://x)\n"},
        {"two holders, a file name between",
         "Copyright 2011 A Roboto-Italic.ttf: Copyright 2012 B\n", "2011 A\n2012 B\n"},
        {"a notice inside a line",
         "Copyright (c) 2018, React Community\nForked from React (https://x) Copyright 2013-present, Facebook, Inc.\n",
         "2018, React Community\n2013-present, Facebook, Inc.\n"},
        {"a sentence that only wraps before the word",
         "Copyright (C) 2007 Z\nof the Copyright Holder. This restriction only applies\nby the Copyright "
         "Holder(s)\n",
         "2007 Z\n"},
        {"no notice", "Permission is hereby granted", "the authors of a, as its licence text below says\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto r = run_tool(dir, one_package(c.text), LOCK_OF_A);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(r.paragraphs.size(), 1u);
        const auto& field = r.paragraphs[0].at("Copyright");
        EXPECT_EQ(field.value + "\n" + field.text, c.holders);
    }
}

// A copy nested in another package's folder is named only when that package
// is in the bundle too; when none is top-level or under a bundled package,
// every copy is named.
TEST(CopyrightFile, NamesTheCopiesOfBundledPackages) {
    const std::string lock = R"({"packages": {"": {},
        "node_modules/x": {"version": "1.0.0"}, "node_modules/y": {"version": "1.0.0"},
        "node_modules/x/node_modules/a": {"version": "2.0.0"}, "node_modules/y/node_modules/a": {"version": "2.0.0"},
        "node_modules/a": {"version": "1.0.0"}}})";
    const auto package = [](const char* name, const char* version) {
        return nlohmann::json{{"name", name}, {"version", version}, {"identifier", "MIT"}, {"text", "Copyright 1 A"}};
    };
    struct Case {
        const char* name;
        nlohmann::json list;
        const char* files;  // of a
    };
    const std::vector<Case> cases = {
        {"under a bundled package", nlohmann::json::array({package("x", "1.0.0"), package("a", "2.0.0")}),
         "apps/vedo/ui/node_modules/x/node_modules/a/*"},
        {"under two", nlohmann::json::array({package("a", "2.0.0"), package("x", "1.0.0"), package("y", "1.0.0")}),
         "apps/vedo/ui/node_modules/x/node_modules/a/* apps/vedo/ui/node_modules/y/node_modules/a/*"},
        {"under none", nlohmann::json::array({package("a", "2.0.0")}),
         "apps/vedo/ui/node_modules/x/node_modules/a/* apps/vedo/ui/node_modules/y/node_modules/a/*"},
        {"top-level", nlohmann::json::array({package("a", "1.0.0"), package("x", "1.0.0")}),
         "apps/vedo/ui/node_modules/a/*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto r = run_tool(dir, c.list.dump(), lock);
        ASSERT_EQ(r.status, 0) << r.out;
        const auto* a = find_paragraph(r.paragraphs, "Files", c.files);
        ASSERT_NE(a, nullptr) << c.files;
        EXPECT_EQ(a->at("Comment").value.substr(0, 2), "a ") << a->at("Comment").value;
        // No other paragraph names a copy of a.
        int naming_a = 0;
        for (const auto& p : r.paragraphs) naming_a += p.at("Files").value.find("/a/*") != std::string::npos;
        EXPECT_EQ(naming_a, 1);
    }
}

// The additions table gives a package a second licence: both on the
// License line, the added one's holders among the package's, and its text
// written out, or named by its common-licenses file with --common-licenses.
TEST(CopyrightFile, AppliesTheAdditionsTable) {
    TempDir dir;
    const fs::path text = dir.path() / "Apache-2.0";
    write_file(text, "The added licence's text\n\nin two parts\n");
    const fs::path table = dir.path() / "additions.json";
    write_file(table, nlohmann::json::array({{{"package", "a"},
                                              {"license", "Apache-2.0"},
                                              {"covers", "the icons"},
                                              {"stated_in", "README.md"},
                                              {"statement", "icons"},
                                              {"holders", {"Google LLC"}},
                                              {"text", text.string()}}})
                          .dump());
    const auto written = run_tool(dir, one_package("Copyright (c) 2014 A\n\nMIT text"), LOCK_OF_A,
                                  {"--additions", table.string()});
    ASSERT_EQ(written.status, 0) << written.out;
    ASSERT_EQ(written.paragraphs.size(), 1u);
    const auto& p = written.paragraphs[0];
    EXPECT_EQ(p.at("License").value, "MIT and Apache-2.0");
    EXPECT_EQ(p.at("License").text,
              "Copyright (c) 2014 A\n\nMIT text\n\nApache-2.0, for the icons:\n\nThe added licence's text\n\nin two "
              "parts\n");
    EXPECT_EQ(p.at("Copyright").value + "\n" + p.at("Copyright").text, "2014 A\nGoogle LLC\n");
    EXPECT_EQ(p.at("Comment").value,
              "a 1.0.0, bundled into the page that the program carries; under Apache-2.0 too: the icons (its README.md "
              "says so)");

    // A text Debian keeps for every system is named, not written out.
    write_file(table, replace_all(read_file(table), text.string(), "/usr/share/common-licenses/Apache-2.0"));
    const auto named = run_tool(dir, one_package("Copyright (c) 2014 A\n\nMIT text"), LOCK_OF_A,
                                {"--additions", table.string(), "--common-licenses"});
    ASSERT_EQ(named.status, 0) << named.out;
    EXPECT_EQ(named.paragraphs[0].at("License").text,
              "Copyright (c) 2014 A\n\nMIT text\n\nApache-2.0, for the icons:\n\n" +
                  common_licence_reference("Apache-2.0", "/usr/share/common-licenses/Apache-2.0"));
}

// Every refusal names the file it comes from, not only the JSON library's or
// the standard library's bare message.
TEST(CopyrightFile, ErrorsNameTheirFile) {
    TempDir dir;
    const std::string lock_file = (dir.path() / "package-lock.json").string();
    const std::string list_file = (dir.path() / "licenses.json").string();
    const fs::path debian = dir.path() / "debian-copyright";
    const fs::path table = dir.path() / "additions.json";
    struct Case {
        const char* name;
        std::string list;
        std::string lock;
        std::string debian;
        std::string table;
        std::string refusal;
    };
    const std::string good_debian = "Files: *\nCopyright: 2020 X\nLicense: Expat\n Text\n";
    const std::vector<Case> cases = {
        {"a lock without packages", one_package("Copyright 1 A"), "{}", good_debian, "[]",
         lock_file + " has no \"packages\""},
        {"a lock that is no JSON", one_package("Copyright 1 A"), "{", good_debian, "[]", lock_file + ": "},
        {"a list that is no JSON", "[", LOCK_OF_A, good_debian, "[]", list_file + ": "},
        {"a header paragraph without Copyright", one_package("Copyright 1 A"), LOCK_OF_A,
         "Files: *\nLicense: Expat\n Text\n", "[]",
         debian.string() + ": the paragraph of lib's headers (Files: *) has no Copyright field"},
        {"an addition without its licence", one_package("Copyright 1 A"), LOCK_OF_A, good_debian,
         R"([{"package": "a"}])", table.string() + ": an entry without \"license\""},
        {"an addition whose text is missing", one_package("Copyright 1 A"), LOCK_OF_A, good_debian,
         R"([{"package": "a", "license": "L", "covers": "c", "stated_in": "s", "holders": ["h"], "text": "/nowhere"}])",
         "cannot read /nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(debian, c.debian);
        write_file(table, c.table);
        const auto r = run_tool(dir, c.list, c.lock,
                                {"--additions", table.string(), "--compiled", "lib", "usr/include/lib/*",
                                 debian.string()});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("kx71r-copyright-file: " + c.refusal), std::string::npos) << r.out;
    }
}

}  // namespace
