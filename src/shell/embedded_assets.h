#pragma once
// The front end's built files, stored in the program Brotli-compressed, and
// the rules by which a page request finds one of them.
#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirava::shell {

struct EmbeddedAsset {
    std::string_view path;    // absolute: "/index.html", "/assets/main-CptDiNwp.js"
    std::string_view brotli;  // the file's bytes, Brotli-compressed
    std::size_t size;         // the file's size once decompressed
};

struct AssetSet {
    std::span<const EmbeddedAsset> assets;
    // "'sha256-…'" of the main, shared and player scripts, in that order. A
    // content-security policy would list them; with none configured nothing
    // reads them.
    std::array<std::string_view, 3> script_digests;
    std::map<std::string, std::vector<std::string>> page_digests;
};

// The table generated from frontend/dist when the program is built.
AssetSet generated_asset_set();

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string_view content_type;
    std::string bytes;
};

// `request_path` as the page asked for it, query and fragment included.
// Tries the decoded path, then with ".html", then with "/index.html", and
// last "/index.html" itself. Fails only when the table has none of them or
// an entry cannot be decompressed.
Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);

}  // namespace mirava::shell
