/*
 * Checks that a device description remains well-formed XML when the device name holds characters
 * that XML forbids. The test builds the document with device_description, parse_xml runs it
 * through expat, and the decoded friendlyName is compared with the expected text.
 */
#include "upnp/descriptions.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>

namespace mirava::upnp {
namespace {

struct Parsed {
    bool ok = false;
    std::string error;
    std::string friendly_name;
};

// Reads a document with expat, a conforming XML parser, as a phone's
// control point would; collects the friendlyName text.
Parsed parse_xml(std::string_view document)
{
    struct Reader {
        Parsed parsed;
        bool in_name = false;
    } reader;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            // Set again at each start tag and cleared at each end tag, so only text directly
            // inside friendlyName is collected.
            static_cast<Reader*>(data)->in_name = std::string_view(name) == "friendlyName";
        },
        [](void* data, const XML_Char*) { static_cast<Reader*>(data)->in_name = false; });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        auto* r = static_cast<Reader*>(data);
        if (r->in_name)
            r->parsed.friendly_name.append(text, static_cast<std::size_t>(length));
    });
    reader.parsed.ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    // The error code lives in the parser, so it is read before XML_ParserFree.
    if (!reader.parsed.ok)
        reader.parsed.error = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return reader.parsed;
}

TEST(DeviceDescription, StaysReadableWhateverTheDeviceNameHolds)
{
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL; without it the name would end after "Living".
    const std::string name = "Living\0Room \x1B[1m\a & <TV>\uFFFF"s;
    const auto parsed = parse_xml(device_description(name, "uuid:5f2b3c4d-0000-4000-8000-000000000001"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.friendly_name, "Living\uFFFDRoom \uFFFD[1m\uFFFD & <TV>\uFFFD");
}

}  // namespace
}  // namespace mirava::upnp
