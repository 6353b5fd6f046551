// The embedding tool's --page guard, run on small page builds: the page, its
// one script and the fonts the script loads are carried; anything else fails
// the build, so nothing the policy does not expect ends up in the program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kx71r/testing/child_process.hpp"
#include "kx71r/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The src must match the served path of the script that each page case writes to
// dist/assets/index-a1.js; the expected lists repeat the same name.
const std::string kIndex = "<html><script type=\"module\" crossorigin src=\"/assets/index-a1.js\"></script></html>";
// It names roboto-400-b2 and no other font, which is why a page that also holds roboto-700-c3 is
// refused below.
const std::string kScript = "new FontFace('Roboto', `url(\"/assets/roboto-400-b2.woff2\")`);";

struct Embedded {
    int status;
    std::string output;
    std::vector<std::string> carried;  // the served paths in the generated source
};

// Runs the tool on dir and reads back both its messages and the source it generated. The source
// goes beside dir, not into it, so it can't be picked up as a file to embed; dir therefore needs a
// parent folder of its own.
Embedded embed(const std::string& mode, const fs::path& dir) {
    const fs::path out = dir.parent_path() / "carried.cpp";
    kx71r::testing::ChildOptions options;
    options.output_pipe = true;
    options.error_to_output = true;
    auto child = kx71r::testing::ChildProcess::start(
        {KX71R_EMBED_ASSETS, out.string(), "test::carried", mode, dir.string()}, options);
    Embedded run;
    // Read before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang both sides.
    run.output = child.read_output();
    const int status = child.wait();
    // A child ended by a signal has no exit status; -1 matches neither the 0 nor the 1 the tests
    // expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // If the tool wrote no file, the stream fails to open, the loop never runs and carried stays
    // empty.
    std::ifstream in(out);
    // Takes the path from a whole line such as `    {"/index.html", kAsset0},`. If the generated
    // layout changes, nothing matches: the accepting cases fail, but the check for an empty list
    // in the refused ones still passes.
    const std::regex entry(R"re(^    \{"([^"]+)", kAsset\d+\},$)re");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, entry)) run.carried.push_back(m[1]);
    }
    return run;
}

// Makes the missing folders first, so a case may name a nested path such as assets/f/x. The
// temporary stream closes at the end of the statement, so the text is on disk before the tool
// starts.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(EmbedPage, CarriesThePageItsScriptAndTheFontsTheScriptLoadsAndRefusesAnythingElse) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> extra;  // files beside the page and its script
        std::vector<std::string> carried;                        // empty when refused
        std::string refusal;
    };
    const std::string font = "wOF2 font bytes";
    // Listed in path order, as the comparison is of whole vectors: "/assets/..." comes before
    // "/index.html".
    const std::vector<std::string> page = {"/assets/index-a1.js", "/index.html"};
    const Case cases[] = {
        {"no font", {}, page, ""},
        {"a font the script loads",
         {{"assets/roboto-400-b2.woff2", font}},
         {"/assets/index-a1.js", "/assets/roboto-400-b2.woff2", "/index.html"},
         ""},
        {"a font nothing loads",
         {{"assets/roboto-400-b2.woff2", font}, {"assets/roboto-700-c3.woff2", font}},
         {},
         "/assets/index-a1.js does not load /assets/roboto-700-c3.woff2"},
        {"a stylesheet", {{"assets/index-d4.css", "body{}"}}, {}, "unexpected file assets/index-d4.css;"},
        {"a font in a subfolder", {{"assets/f/roboto-400-b2.woff2", font}}, {}, "unexpected file assets/f/roboto-400-b2.woff2;"},
        {"a font beside index.html", {{"roboto-400-b2.woff2", font}}, {}, "unexpected file roboto-400-b2.woff2;"},
        {"a WOFF font", {{"assets/roboto-400-b2.woff", font}}, {}, "unexpected file assets/roboto-400-b2.woff;"},
        {"a second script", {{"assets/chunk-e5.js", "export {};"}}, {}, " 2 scripts under assets/;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so an extra file of one can't cause the refusal of the next.
        kx71r::testing::TempDir temp("kx71r-embed-page");
        const fs::path dist = temp.path() / "dist";
        write(dist / "index.html", kIndex);
        write(dist / "assets/index-a1.js", kScript);
        for (const auto& [path, text] : c.extra) write(dist / path, text);
        const Embedded run = embed("--page", dist);
        if (c.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(run.carried, c.carried);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.output.find(c.refusal), std::string::npos) << run.output;
            EXPECT_TRUE(run.carried.empty());
        }
    }
}

TEST(EmbedTree, CarriesEveryFileBelowTheFolder) {
    kx71r::testing::TempDir temp("kx71r-embed-tree");
    const fs::path root = temp.path() / "page";
    for (const char* path : {"index.html", "probe.js", "assets/page.js", "assets/roboto-400-b2.woff2"}) {
        write(root / path, path);
    }
    // Here probe.js and a font that nothing loads are carried too: the tree mode takes files that
    // the page mode would refuse.
    const Embedded run = embed("--tree", root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.carried, (std::vector<std::string>{"/assets/page.js", "/assets/roboto-400-b2.woff2", "/index.html",
                                                    "/probe.js"}));
}

}  // namespace
