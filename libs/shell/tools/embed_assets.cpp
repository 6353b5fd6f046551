// Build tool: compresses the page's files with Brotli and writes a C++ source
// that carries them, with their script hash sources, as the record
// kx71r::shell::CarriedAssets.
//
//   kx71r_embed_assets OUT.cpp FUNCTION ROOT FILE...
//     Each FILE (below ROOT) is served at "/" + its path relative to ROOT.
//   kx71r_embed_assets OUT.cpp FUNCTION --page DIST
//     DIST is a production build of the page and must hold exactly one
//     index.html, one script under assets/ that index.html loads, and the
//     fonts (.woff2) under assets/ that the script loads; any other file (a
//     stylesheet, a split chunk, a font nothing loads) fails the build,
//     because the policy pins the one script by its hash.
//   kx71r_embed_assets OUT.cpp FUNCTION --tree ROOT
//     Every file below ROOT, for test builds whose files are known only once
//     they are made (the page staged with a probe script).
//
// Every .js or .mjs file contributes its hash source to the list for every
// page; every .html file gets an entry of its own inline-script hash sources,
// which is empty: inline scripts are not used and the policy refuses them.
// FUNCTION may be qualified ("vedo::carried_page").
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "script_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct Input {
    fs::path file;
    std::string url_path;
};

struct Failure {
    std::string message;
};

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure{"cannot read " + file.string()};
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::vector<Input> listed_inputs(const fs::path& root_arg, int argc, char** argv, int first) {
    const fs::path root = fs::absolute(root_arg).lexically_normal();
    std::vector<Input> inputs;
    for (int i = first; i < argc; ++i) {
        const fs::path file = fs::absolute(argv[i]).lexically_normal();
        const fs::path rel = file.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") throw Failure{file.string() + " is not below " + root.string()};
        inputs.push_back({file, '/' + rel.generic_string()});
    }
    return inputs;
}

// A file directly under assets/ whose name ends with `suffix`.
bool is_asset(const std::string& rel, std::string_view suffix) {
    return rel.rfind("assets/", 0) == 0 && rel.find('/', 7) == std::string::npos && ends_with(rel, suffix);
}

std::vector<Input> tree_inputs(const fs::path& root_arg) {
    const fs::path root = fs::absolute(root_arg).lexically_normal();
    if (!fs::is_directory(root)) throw Failure{root.string() + " is not a directory"};
    std::vector<Input> inputs;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) continue;
        const std::string rel = entry.path().lexically_relative(root).generic_string();
        inputs.push_back({entry.path(), "/" + rel});
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.url_path < b.url_path; });
    return inputs;
}

std::vector<Input> page_inputs(const fs::path& dist_arg) {
    const fs::path dist = fs::absolute(dist_arg).lexically_normal();
    if (!fs::is_directory(dist)) throw Failure{dist.string() + " is not a directory (was the page built?)"};
    std::vector<Input> inputs;
    std::vector<std::string> unexpected;
    std::vector<std::string> scripts;
    std::vector<std::string> fonts;
    bool has_index = false;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_directory()) continue;
        const std::string rel = entry.path().lexically_relative(dist).generic_string();
        if (rel == "index.html") {
            has_index = true;
        } else if (is_asset(rel, ".js")) {
            scripts.push_back(rel);
        } else if (is_asset(rel, ".woff2")) {
            fonts.push_back(rel);
        } else {
            unexpected.push_back(rel);
        }
        inputs.push_back({entry.path(), "/" + rel});
    }
    std::sort(scripts.begin(), scripts.end());
    std::sort(fonts.begin(), fonts.end());
    std::string problem;
    if (!has_index) problem += " no index.html;";
    if (scripts.size() != 1) problem += " " + std::to_string(scripts.size()) + " scripts under assets/;";
    for (const auto& u : unexpected) problem += " unexpected file " + u + ";";
    if (!problem.empty()) {
        throw Failure{"the page build in " + dist.string() +
                      " must be one index.html, one script and its fonts under assets/:" + problem};
    }
    const std::string html = read_file(dist / "index.html");
    if (html.find("\"/" + scripts.front() + "\"") == std::string::npos) {
        throw Failure{"index.html does not load /" + scripts.front()};
    }
    // Only what the script loads is carried: a font left over in the build
    // folder would be dead weight in the program.
    const std::string script = read_file(dist / scripts.front());
    for (const auto& font : fonts) {
        if (script.find("/" + font) == std::string::npos) {
            throw Failure{"/" + scripts.front() + " does not load /" + font};
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.url_path < b.url_path; });
    return inputs;
}

std::string generate(const std::vector<Input>& inputs, const std::string& function) {
    std::ostringstream body;
    std::ostringstream table;
    std::vector<std::string> hashes;
    std::vector<std::string> pages;
    std::set<std::string> seen;
    int index = 0;
    for (const auto& input : inputs) {
        if (!seen.insert(input.url_path).second) throw Failure{"duplicate path " + input.url_path};
        const std::string data = read_file(input.file);
        if (ends_with(input.url_path, ".js") || ends_with(input.url_path, ".mjs")) {
            hashes.push_back(kx71r::shell::tools::sha256_source(data));
        }
        if (ends_with(input.url_path, ".html")) pages.push_back(input.url_path);

        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                   reinterpret_cast<const std::uint8_t*>(data.data()), &packed_size,
                                   packed.data())) {
            throw Failure{"cannot compress " + input.file.string()};
        }
        body << "const std::uint8_t kAsset" << index << "[] = {";
        for (std::size_t b = 0; b < packed_size; ++b) {
            if (b % 20 == 0) body << "\n   ";
            body << ' ' << static_cast<unsigned>(packed[b]) << ',';
        }
        body << "\n};\n";
        table << "    {" << quoted(input.url_path) << ", kAsset" << index << "},\n";
        ++index;
    }
    if (inputs.empty()) throw Failure{"no files to embed"};

    std::string ns;
    std::string name = function;
    if (const auto colons = function.rfind("::"); colons != std::string::npos) {
        ns = function.substr(0, colons);
        name = function.substr(colons + 2);
    }

    std::ostringstream out;
    out << "// Generated by kx71r_embed_assets; do not edit.\n"
        << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
        << "#include \"kx71r/shell/assets.hpp\"\n\n"
        << "namespace {\n\n"
        << body.str() << "\nconst kx71r::shell::Asset kAssets[] = {\n" << table.str() << "};\n\n";
    if (!hashes.empty()) {
        out << "constexpr std::string_view kScriptHashes[] = {\n";
        for (const auto& h : hashes) out << "    " << quoted(h) << ",\n";
        out << "};\n\n";
    }
    if (!pages.empty()) {
        out << "const kx71r::shell::PageHashes kPages[] = {\n";
        for (const auto& p : pages) out << "    {" << quoted(p) << ", {}},\n";
        out << "};\n\n";
    }
    out << "}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    out << "kx71r::shell::CarriedAssets " << name << "();\n"
        << "kx71r::shell::CarriedAssets " << name << "() {\n"
        << "    return {kAssets, " << (hashes.empty() ? "{}" : "kScriptHashes") << ", "
        << (pages.empty() ? "{}" : "kPages") << "};\n}\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 5) {
            throw Failure{
                "usage: kx71r_embed_assets OUT.cpp FUNCTION ROOT FILE... | OUT.cpp FUNCTION --page DIST"
                " | OUT.cpp FUNCTION --tree ROOT"};
        }
        const fs::path out_path = argv[1];
        const std::string function = argv[2];
        std::vector<Input> inputs;
        if (std::string(argv[3]) == "--page") {
            if (argc != 5) throw Failure{"--page takes exactly one directory"};
            inputs = page_inputs(argv[4]);
        } else if (std::string(argv[3]) == "--tree") {
            if (argc != 5) throw Failure{"--tree takes exactly one directory"};
            inputs = tree_inputs(argv[4]);
        } else {
            inputs = listed_inputs(argv[3], argc, argv, 4);
        }
        const std::string text = generate(inputs, function);
        std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) throw Failure{"cannot write " + out_path.string()};
        return 0;
    } catch (const Failure& f) {
        std::fprintf(stderr, "kx71r_embed_assets: %s\n", f.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kx71r_embed_assets: %s\n", e.what());
    }
    return 1;
}
