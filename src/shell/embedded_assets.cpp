/*
 * Finds the embedded file that answers a page request and unpacks it. serve_asset() turns the
 * request into a table key, tries that key and its fallbacks in order, and decompresses the first
 * entry found. Nothing is cached, so each request decompresses its file anew.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/text.h"

namespace mirava::shell {

namespace {

std::string normalized_key(std::string_view request_path)
{
    // The cut comes before decoding, so an escaped "%3F" ends up as part of the path and does not
    // start a query.
    auto cut = request_path.find_first_of("?#");
    // A broken escape stays as written: the lookup then simply finds nothing.
    std::string path = percent_decode_lenient(request_path.substr(0, cut));
    // Trailing slashes go so that the suffixes can be appended: "/docs/" becomes "/docs" and can
    // match "/docs/index.html". A bare "/" becomes empty and so asks for the index page.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return "/index.html";
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    return path;
}

const EmbeddedAsset* find(std::span<const EmbeddedAsset> assets, std::string_view path)
{
    auto it = std::find_if(assets.begin(), assets.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
    return it == assets.end() ? nullptr : &*it;
}

Result<std::string> decompress(const EmbeddedAsset& asset)
{
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    auto status = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                          &decoded, reinterpret_cast<uint8_t*>(out.data()));
    // asset.size serves as both buffer size and expected result. The decoder writes the real
    // length into `decoded`, so output that is too short is rejected as well.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return make_error("assets.corrupt", "The embedded file " + std::string(asset.path) + " cannot be read.");
    return out;
}

std::string_view content_type_for(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},         {".png", "image/png"},         {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
        {".jpg", "image/jpeg"},       {".wasm", "application/wasm"},
    };
    // Endings are compared with their dot and in lower case, so ".js" does not catch "a.mjs",
    // which needs its own row.
    for (auto [ext, type] : TYPES)
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext)
            return type;
    return "application/octet-stream";
}

}  // namespace

Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path)
{
    const std::string key = normalized_key(request_path);
    // For "/player" this tries "/player", "/player.html", "/player/index.html" and then
    // "/index.html".
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        const EmbeddedAsset* asset = find(assets, candidate);
        if (!asset)
            continue;
        auto bytes = decompress(*asset);
        // A damaged entry ends the search; falling through would answer with a different page and
        // hide the damage.
        if (!bytes)
            return bytes.error();
        // The type comes from the entry that answered, not from the request, so "/player" served
        // by "/player.html" is sent as text/html.
        return ServedAsset{candidate, content_type_for(candidate), std::move(*bytes)};
    }
    return make_error("assets.missing", "The application's pages are missing from this build.");
}

}  // namespace mirava::shell
