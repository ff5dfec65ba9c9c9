/*
 * Checks how events reach one page. A payload is first checked to be a single JSON value and
 * passed on unchanged; PageEvents then holds events until the page is ready and turns each into
 * one script per matching listener. The tests replace the web view with a callback that collects
 * those scripts, so order and content can be compared directly.
 */
#include "shell/page_events.h"

#include <gtest/gtest.h>

#include "shell/page_bridge.h"

#include <string>
#include <vector>

namespace mirava::shell {
namespace {

TEST(PageEvents, PayloadsGoOnAsTheSenderWroteThem)
{
    struct Case {
        const char* name;
        std::string payload;
        const char* sent;  // nullptr: refused
    };
    // The payload becomes part of a script, so text after the value could close the call and run
    // as code. The NUL case gives its length of 4 explicitly, since a plain C string would end
    // after "{}". In the UTF-8 case, C3 announces a second byte that 28 cannot be.
    const Case cases[] = {
        {"members keep their order", R"({"zeta":1,"alpha":{"b":[1,2],"a":null}})",
         R"({"zeta":1,"alpha":{"b":[1,2],"a":null}})"},
        {"spacing stays", " [1, 2] ", " [1, 2] "},
        {"none is null", "", "null"},
        {"a bare value", "\"text\"", "\"text\""},
        {"not JSON", "{not json", nullptr},
        {"two values", "{} {}", nullptr},
        {"a script after a value", "1});alert(1);({", nullptr},
        {"a NUL byte after a value", std::string("{}\0x", 4), nullptr},  // the reader stops at it
        {"invalid UTF-8 in a text", "\"\xC3\x28\"", nullptr},
        {"a comment", "1 // x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = checked_event_payload(c.payload);
        ASSERT_EQ(sent.has_value(), c.sent != nullptr);
        if (sent) {
            EXPECT_EQ(*sent, c.sent);
        }
    }
}

// The callback captures this, so a Page must stay where it was made. The scripts are declared
// first and therefore outlive the events that write to them.
struct Page {
    std::vector<std::string> scripts;
    PageEvents events{"player_a", [this](const std::string& script) { scripts.push_back(script); }};
};

TEST(PageEvents, EventsWaitForTheReadyPageInOrderAndWithinTheBound)
{
    Page page;
    page.events.listen(Listener{7, "mirava-state", 3, std::nullopt});
    // Sends two more than the queue holds, numbered from 0. The oldest two, 0 and 1, are dropped,
    // so delivery starts with "2" and ends with MAX_QUEUED_EVENTS + 1.
    for (std::size_t i = 0; i < MAX_QUEUED_EVENTS + 2; ++i)
        page.events.send("mirava-state", std::to_string(i));
    EXPECT_TRUE(page.scripts.empty());

    page.events.mark_ready();
    ASSERT_EQ(page.scripts.size(), MAX_QUEUED_EVENTS);
    EXPECT_EQ(page.scripts.front(), event_delivery_script(3, "mirava-state", 7, "2"));
    EXPECT_EQ(page.scripts.back(), event_delivery_script(3, "mirava-state", 7, std::to_string(MAX_QUEUED_EVENTS + 1)));

    // A new document starts without listeners and waits again.
    page.scripts.clear();
    // The reset forgets both the listener and the ready mark, so the next event finds nobody to go
    // to even once the page is ready again.
    page.events.reset();
    page.events.send("mirava-state", "1");
    page.events.mark_ready();
    EXPECT_TRUE(page.scripts.empty());
}

TEST(PageEvents, ListenersTakeTheirEventForTheirTarget)
{
    Page page;
    page.events.mark_ready();
    // Two listeners share this event, but the page's label is "player_a", so the one aimed at
    // "main" gets nothing. A listener without a target takes its event in any case.
    page.events.listen(Listener{1, "lumex://close-requested", 10, std::string("player_a")});
    page.events.listen(Listener{2, "lumex://close-requested", 11, std::string("main")});
    page.events.listen(Listener{3, "mirava-play", 12, std::nullopt});
    EXPECT_TRUE(page.events.has_listener("lumex://close-requested"));
    EXPECT_FALSE(page.events.has_listener("mirava-state"));

    page.events.send("lumex://close-requested", "null");
    page.events.send("mirava-play", "{}");
    EXPECT_EQ(page.scripts, (std::vector<std::string>{event_delivery_script(10, "lumex://close-requested", 1, "null"),
                                                      event_delivery_script(12, "mirava-play", 3, "{}")}));

    page.events.unlisten(1);
    // Listener 2 is still registered for this event, but it is aimed at another window and so does
    // not count.
    EXPECT_FALSE(page.events.has_listener("lumex://close-requested"));
}

}  // namespace
}  // namespace mirava::shell
