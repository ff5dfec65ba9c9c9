/*
 * Runs decode_html_entities over a table of inputs: named and numeric references become UTF-8
 * text, and whatever is not a complete, known reference passes through unchanged.
 */
#include "upnp/html_entities.h"

#include <gtest/gtest.h>

namespace mirava::upnp {
namespace {

TEST(HtmlEntities, DecodesNamedAndNumericReferences)
{
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // Numbers that stand for no character, namely 0, the surrogate xD800 and x110000 beyond the
    // last code point, each give U+FFFD. The closing semicolon is required, so "&amp" stays as
    // written.
    const Case cases[] = {
        {"a &amp; b", "a & b"},
        {"&lt;dc:title&gt;", "<dc:title>"},
        {"&quot;&apos;", "\"'"},
        {"caf&eacute; &hellip;", "café …"},
        {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
        {"&CounterClockwiseContourIntegral;", "\u2233"},
        {"&#39;&#x27;&#X27;", "'''"},
        {"&#30452;&#x64AD;", "直播"},
        {"&#128512;", "\U0001F600"},
        {"&#0;&#xD800;&#x110000;", "\uFFFD\uFFFD\uFFFD"},
        {"&#150;", "\u2013"},  // Windows-1252 range as HTML reads it
        {"&amp;amp;", "&amp;"},  // decoded once
        // Malformed or unknown references stay as they are.
        {"AT&T", "AT&T"},
        {"&nosuchname;", "&nosuchname;"},
        {"&amp", "&amp"},
        {"&#;&#x;&#12", "&#;&#x;&#12"},
        {"&", "&"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(decode_html_entities(c.text), c.want);
    }
}

}  // namespace
}  // namespace mirava::upnp
