/*
 * Tests how requests are answered from a table of Brotli-compressed files, first with a small
 * table made here and then with the one generated by the build. The small table pins down the path
 * fallbacks, content types and errors. For the built table, the tests check file names and script
 * digests, then follow each page's script references to collect all the code it loads and search
 * that for required texts. That search relies on the lookup rules tested first, because an unknown
 * path is answered with the main page.
 */
#include "shell/embedded_assets.h"

#include <gtest/gtest.h>

#include "brotli_support.h"

#include <set>
#include <vector>

namespace mirava::shell {
namespace {

using testing::brotli;

// A table of small files whose uncompressed bodies are kept for comparison. Each entry takes its
// path, its compressed bytes and the length of the body before compression, for instance 9 for
// "main page".
struct Fixture {
    std::vector<std::pair<std::string, std::string>> files = {
        {"/index.html", "main page"},
        {"/player.html", "player page"},
        {"/assets/main-AbCd_-12.js", "main script"},
        {"/assets/media-xYz12345.css", "sheet"},
        {"/docs/index.html", "docs index"},
        {"/a b.txt", "spaced"},
    };
    std::vector<std::string> compressed;
    std::vector<EmbeddedAsset> table;

    Fixture()
    {
        // All bodies are compressed before the first entry is made, so no entry is built from a
        // string that a later push_back could move.
        for (const auto& [path, body] : files)
            compressed.push_back(brotli(body));
        for (std::size_t i = 0; i < files.size(); ++i)
            table.push_back(EmbeddedAsset{files[i].first, compressed[i], files[i].second.size()});
    }
};

TEST(EmbeddedAssets, LookupFallsBackInOrder)
{
    Fixture f;
    struct Case {
        const char* request;
        const char* body;
        const char* type;
    };
    // The query and fragment do not take part in the lookup. "/player" finds "/player.html",
    // "/docs" finds "/docs/index.html", and what matches nothing gets "/index.html". Escapes are
    // decoded first, so "/a%20b.txt" finds the name with a space; its extension has no type of its
    // own here and gets the generic one.
    const Case cases[] = {
        {"/player.html?x", "player page", "text/html"},
        {"/player.html?id=1&url=a#frag", "player page", "text/html"},
        {"/player", "player page", "text/html"},
        {"/player/", "player page", "text/html"},
        {"/nope", "main page", "text/html"},
        {"/", "main page", "text/html"},
        {"", "main page", "text/html"},
        {"/docs", "docs index", "text/html"},
        {"/assets/main-AbCd_-12.js", "main script", "text/javascript"},
        {"/assets/media-xYz12345.css", "sheet", "text/css"},
        {"/a%20b.txt", "spaced", "application/octet-stream"},
        {"/a%2", "main page", "text/html"},  // a broken escape finds nothing
        {"/../index.html", "main page", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve_asset(f.table, c.request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, c.body);
        EXPECT_EQ(served->content_type, c.type);
    }
}

TEST(EmbeddedAssets, ReportsATableWithoutPagesAndCorruptEntries)
{
    std::vector<EmbeddedAsset> empty;
    // Without an index page there is nothing to fall back to, so the lookup fails.
    EXPECT_FALSE(serve_asset(empty, "/index.html"));

    // The entry is found but cannot be unpacked. That must be reported under its own code, not
    // hidden by a fallback or answered with the raw bytes.
    const std::vector<EmbeddedAsset> corrupt = {{"/index.html", "not brotli at all", 12}};
    auto served = serve_asset(corrupt, "/");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().code, "assets.corrupt");
}

TEST(EmbeddedAssets, TheBuiltTableHoldsTheEightFilesAndDigests)
{
    const AssetSet set = generated_asset_set();
    std::vector<std::string> paths;
    for (const auto& a : set.assets)
        paths.emplace_back(a.path);
    ASSERT_EQ(paths.size(), 8u);
    // Matches a name by its start, its end and its total length, which leaves exactly hash_length
    // characters between them. "/assets/main-AbCd_-12.js" fits with 13 + 8 + 3 = 24. The length is
    // compared before substr, so the subtraction there cannot wrap below zero.
    auto has = [&](const std::string& prefix, const std::string& suffix, std::size_t hash_length) {
        for (const auto& p : paths)
            if (p.rfind(prefix, 0) == 0 && p.size() == prefix.size() + hash_length + suffix.size() &&
                p.substr(p.size() - suffix.size()) == suffix)
                return true;
        return false;
    };
    // With an empty suffix and no hash this is an exact comparison.
    EXPECT_TRUE(has("/index.html", "", 0));
    EXPECT_TRUE(has("/player.html", "", 0));
    EXPECT_TRUE(has("/assets/main-", ".js", 8));
    EXPECT_TRUE(has("/assets/player-", ".js", 8));
    EXPECT_TRUE(has("/assets/media-", ".js", 8));
    EXPECT_TRUE(has("/assets/hls-", ".js", 8));
    EXPECT_TRUE(has("/assets/media-", ".css", 8));
    EXPECT_TRUE(has("/assets/mirava_mark-", ".png", 8));
    // The quoted form is the one a Content-Security-Policy takes. A SHA-256 digest is 32 bytes,
    // which Base64 writes as 44 characters ending in a single "=".
    for (auto digest : set.script_digests) {
        EXPECT_TRUE(digest.starts_with("'sha256-")) << digest;
        EXPECT_TRUE(digest.ends_with("='")) << digest;
    }
    EXPECT_TRUE(set.page_digests.empty());

    auto index = serve_asset(set.assets, "/");
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->bytes.starts_with("<!doctype html>"));
    EXPECT_NE(index->bytes.find("<title>Mirava</title>"), std::string::npos);
}

// The scripts a built page runs: the module scripts and preloads its
// document names, and every chunk they import, followed to the end.
std::string page_scripts(std::span<const EmbeddedAsset> assets, const std::string& page)
{
    auto document = serve_asset(assets, page);
    // ASSERT_TRUE needs a function returning void, so the failure is recorded here and an empty
    // text returned.
    EXPECT_TRUE(document) << page;
    if (!document)
        return {};
    std::vector<std::string> pending{document->bytes};
    // Chunks may import each other; remembering the references already met ends such cycles and
    // keeps a script from being added twice.
    std::set<std::string> seen;
    std::string scripts;
    while (!pending.empty()) {
        // Moved out before the scan, because the push_back below may reallocate the vector.
        const std::string text = std::move(pending.back());
        pending.pop_back();
        // Every quoted reference to a script: src="/assets/x.js" in the
        // document, from"./x.js" and the preload lists in chunks.
        for (auto end = text.find(".js"); end != std::string::npos; end = text.find(".js", end + 1)) {
            // The character right after ".js" must be a quote, which skips names such as "x.json"
            // and mentions in running text.
            const auto close = end + 3;
            if (close >= text.size() || std::string_view("\"'`").find(text[close]) == std::string_view::npos)
                continue;
            // Looks back for the same kind of quote. From "./x.js" in quotes this yields ./x.js,
            // which becomes /assets/x.js below.
            const auto open = text.rfind(text[close], end);
            if (open == std::string::npos)
                continue;
            std::string ref = text.substr(open + 1, close - open - 1);
            if (ref.starts_with("./"))
                ref = "/assets/" + ref.substr(2);
            else if (ref.starts_with("assets/"))
                ref = "/" + ref;
            if (!ref.starts_with("/assets/") || !seen.insert(ref).second)
                continue;
            // An unknown path is answered with a fallback page, so the path served must equal the
            // one asked for, or that page's text would be taken for a script.
            auto chunk = serve_asset(assets, ref);
            if (!chunk || chunk->path != ref)
                continue;
            scripts += chunk->bytes;
            pending.push_back(chunk->bytes);
        }
    }
    return scripts;
}

// What the shell's side of the bridge and the pages' own URL rules leave in
// the built code: names the shell defines and texts of the rules' tables.
TEST(EmbeddedAssets, TheBuiltPagesCarryTheBridgeAndTheUrlRules)
{
    const AssetSet set = generated_asset_set();
    // These are string literals and property names, which bundling normally keeps, while local
    // function names may be shortened.
    const char* const bridge[] = {
        "__LUMEX_INTERNALS__",     "transformCallback",        "currentWebview",
        "plugin:event|listen",     "plugin:webview|create_webview_window",
        "plugin:window|set_title", "plugin:window|start_dragging", "plugin:window|destroy",
        "lumex://close-requested", "lumex://created",          "lumex://error",
    };
    const char* const url_rules[] = {
        "format=flv",     // isFlvUrl
        "live-source",    // looksLiveUrl, through classifyStreamKind
        "videoplayback",  // looksVodUrl
        "previewtime",    // isIqiyiPreviewUrl
        "qd_index",
    };
    for (const char* page : {"/index.html", "/player.html"}) {
        SCOPED_TRACE(page);
        const std::string scripts = page_scripts(set.assets, page);
        for (const char* text : bridge)
            EXPECT_NE(scripts.find(text), std::string::npos) << "the bridge's " << text << " is missing";
        for (const char* text : url_rules)
            EXPECT_NE(scripts.find(text), std::string::npos) << "the URL rules' " << text << " is missing";
    }
}

}  // namespace
}  // namespace mirava::shell
