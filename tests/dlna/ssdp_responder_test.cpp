/*
 * Tests how SSDP searches are judged and answered, and how the device announces itself and says
 * goodbye. The first group feeds datagrams straight to a SearchAnswerer at an explicit time and
 * counts the replies. The next groups run the announcer and the listener as tasks on a bench: a
 * test delivers datagrams, moves the manual clock, lets the tasks settle, then compares recorded
 * sends and log lines. One test repeats the listener on a kernel socket, and the last drives the
 * sender table alone. Timings are exact because the clock moves when a test moves it.
 */
#include "dlna/ssdp_responder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>

#include "dlna/ssdp_bench.h"
#include "runtime/task.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "upnp/text_helpers.h"

namespace mirava::dlna {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using testing::SsdpBench;

platform::InterfaceAddress lan_entry(const char* address, const char* netmask)
{
    return platform::InterfaceAddress{"veth0", ip::make_address_v4(address), ip::make_address_v4(netmask)};
}

// Plain substring match, returned as copies in log order. The wording of the part matters:
// "M-SEARCH remote=" finds accepted searches and misses the "M-SEARCH dropped remote=" lines, so
// the two can be counted apart.
std::vector<std::string> lines_with(const runtime::DiagnosticsLog& log, std::string_view part)
{
    std::vector<std::string> found;
    for (const auto& line : log.lines())
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

// Each TEST_F gets a new instance, so sender budgets and the log start empty. Declaration order
// matters: answerer_ is built from identity_, lan_, log_ and sources_ and must stay below them. It
// sees later changes to lan_, which lets a test add an interface halfway.
class SearchAnswers : public ::testing::Test {
protected:
    testing::TempHome home_;  // the search log lines go to a private log
    SsdpIdentity identity_{"uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b", "1765859259",
                           ip::make_address_v4("10.77.1.2"), 8200};
    std::vector<platform::InterfaceAddress> lan_{lan_entry("10.77.1.2", "255.255.255.0")};
    ip::udp::endpoint phone_{ip::make_address_v4("10.77.1.3"), 50123};
    std::unique_ptr<runtime::DiagnosticsLog> log_ = runtime::DiagnosticsLog::memory();
    SessionSources sources_;
    SearchAnswerer answerer_{identity_, lan_, *log_, sources_};
    runtime::Clock::time_point now_ = runtime::Clock::time_point{} + 1h;

    // Gives the number of replies: nine for a search that matches all targets, zero for a refused
    // one. The time is now_, which stands still until a test moves it. The pending argument plays
    // the part of answers already under way.
    std::size_t answers(std::string_view datagram, const ip::udp::endpoint& from, std::size_t pending = 0)
    {
        return answerer_.answer(datagram, from, pending, now_).size();
    }
    // This member hides the free function of the same name, so the call has to be qualified;
    // without dlna:: it would find itself and not compile with two arguments.
    std::vector<std::string> lines_with(std::string_view part) const { return dlna::lines_with(*log_, part); }
};

// The argument must bring its own CRLF, because what is added here is the blank line that ends the
// headers. Other headers may come in front of ST, and an empty string gives a complete search
// without ST.
std::string search(std::string_view st_line)
{
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n" +
           std::string(st_line) + "\r\n";
}

TEST_F(SearchAnswers, AnswersEachMatchingTargetFromOwnLocation)
{
    const auto replies = answerer_.answer(search("ST: ssdp:all\r\n"), phone_, 0, now_);
    ASSERT_EQ(replies.size(), 9u);
    EXPECT_NE(replies[0].find("\r\nST: upnp:rootdevice\r\n"), std::string::npos);
    // The last reply is for the bare uuid. The CRLF in the pattern checks that its USN ends there,
    // with no target appended.
    EXPECT_NE(replies[8].find("\r\nUSN: uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b\r\n"), std::string::npos);
    for (const auto& reply : replies)
        EXPECT_NE(reply.find("\r\nLOCATION: http://10.77.1.2:8200/description.xml\r\n"), std::string::npos);
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH remote=10.77.1.3:50123 st=ssdp:all").size(), 1u);
}

TEST_F(SearchAnswers, OnlyWellFormedSearchesCount)
{
    struct Case {
        std::string_view name;
        std::string datagram;
        std::size_t replies;
    };
    // Nine replies mean the datagram passed as a search for all targets; upnp:rootdevice draws the
    // same nine as ssdp:all. The reader is lenient about letter case, bare LF, missing quotes and
    // invalid UTF-8. It is strict about the request line, which must stand complete at the first
    // byte with version 1.1, and about a MAN of ssdp:discover. The last case is a valid search
    // with no target: no reply, but a log line.
    const Case cases[] = {
        {"lower-case request line", "m-search * http/1.1\r\nman: \"ssdp:discover\"\r\nst: upnp:rootdevice\r\n\r\n", 9},
        {"bare LF lines, MAN unquoted", "M-SEARCH * HTTP/1.1\nMAN: ssdp:discover\nST: ssdp:all\n\n", 9},
        {"invalid bytes are replaced and the text read", search("X-Junk: \xff\xfe\r\nST: ssdp:all\r\n"), 9},
        {"without MAN", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", 0},
        {"another MAN", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:update\"\r\nST: ssdp:all\r\n\r\n", 0},
        {"M-SEARCH inside a header", "NOTIFY * HTTP/1.1\r\nX: M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n"
                                     "ST: ssdp:all\r\n\r\n", 0},
        {"not at the start", "\r\n" + search("ST: ssdp:all\r\n"), 0},
        {"the 20 bytes that got 11 KB", "M-SEARCH\r\nST:ssdp:all", 0},
        {"another version", "M-SEARCH * HTTP/1.0\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n", 0},
        {"another target of the request", "M-SEARCH / HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n", 0},
        {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n\r\n", 0},
        {"a search without ST", search(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Four of the datagrams are valid searches, below the burst of ten, so a zero here comes
        // from the datagram's form and not from the sender's rate.
        EXPECT_EQ(answers(c.datagram, phone_), c.replies);
    }
    // Only the four searches were logged, the one without ST too.
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH remote=").size(), 4u);
    EXPECT_EQ(lines_with("st=<none>").size(), 1u);
}

TEST_F(SearchAnswers, OnlySendersInALanSubnetAreAnswered)
{
    const ip::udp::endpoint outsider{ip::make_address_v4("203.0.113.9"), 1900};
    EXPECT_EQ(answers(search("ST: ssdp:all\r\n"), outsider), 0u);
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH dropped remote=203.0.113.9:1900 reason=outside LAN subnets count=1").size(),
              1u);
    // A second LAN interface admits its own subnet.
    lan_.push_back(lan_entry("192.168.50.10", "255.255.255.0"));
    const ip::udp::endpoint other_lan{ip::make_address_v4("192.168.50.77"), 1900};
    EXPECT_EQ(answers(search("ST: ssdp:all\r\n"), other_lan), 9u);
}

TEST_F(SearchAnswers, EachSenderHasABoundedShare)
{
    const std::string all = search("ST: ssdp:all\r\n");
    // now_ stands still, so nothing refills: ten searches empty the budget and the next two are
    // refused. The first refusal writes a line with count=1; the second falls within the same
    // second and stays unlogged.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(answers(all, phone_), 9u) << "search " << i << " of the burst";
    EXPECT_EQ(answers(all, phone_), 0u);
    EXPECT_EQ(answers(all, phone_), 0u);
    // Another phone is not held back by the first one's burst.
    const ip::udp::endpoint other{ip::make_address_v4("10.77.1.4"), 1900};
    EXPECT_EQ(answers(all, other), 9u);
    // A tenth of a second gives back one search.
    now_ += 100ms;
    EXPECT_EQ(answers(all, phone_), 9u);
    EXPECT_EQ(answers(all, phone_), 0u);
    // A flood for two seconds: ten a second get through, and the drops take
    // one log line a second.
    std::size_t answered = 0;
    for (int ms = 0; ms < 2000; ms += 1) {
        now_ += 1ms;
        // An answered search has nine replies and a refused one none, so the division turns
        // replies into searches.
        answered += answers(all, phone_) / 9;
    }
    // At one search per 100 ms, 2000 ms give back 20. One either way is allowed, since a partly
    // filled budget at the start or end can shift the count.
    EXPECT_GE(answered, 19u);
    EXPECT_LE(answered, 21u);
    const auto drops = lines_with("DLNA SSDP M-SEARCH dropped remote=10.77.1.3:50123 reason=over the sender's search rate");
    // The first line dates from the refusal before the flood. The flood ends 2100 ms after that,
    // which leaves room for a line after one second and another after two, but not for a fourth.
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_NE(drops[0].find(" count=1"), std::string::npos);
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH remote=10.77.1.3").size(), 11u + answered);
}

// Twenty searches are twice the burst, yet each gets nine replies: answer_datagram carries no
// sender budget from call to call, whereas the fixture's answerer_ would refuse the eleventh.
TEST_F(SearchAnswers, OneDatagramOnItsOwnIsJudgedAsAFirstSearch)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(answer_datagram(identity_, lan_, search("ST: ssdp:all\r\n"), phone_, *log_).size(), 9u);
    EXPECT_TRUE(answer_datagram(identity_, lan_, "M-SEARCH\r\nST: ssdp:all", phone_, *log_).empty());
}

// The bound is compared with the count before this search, and it counts searches, not replies:
// one below it, all nine replies still come; at the bound the search is refused with its reason
// logged.
TEST_F(SearchAnswers, PendingAnswersAreBounded)
{
    const std::string all = search("ST: ssdp:all\r\n");
    EXPECT_EQ(answers(all, phone_, MAX_PENDING_SEARCH_ANSWERS - 1), 9u);
    EXPECT_EQ(answers(all, phone_, MAX_PENDING_SEARCH_ANSWERS), 0u);
    EXPECT_EQ(lines_with("reason=too many answers pending count=1").size(), 1u);
}

// The announcer and the listener on a socket in memory and a clock the
// test moves (see ssdp_bench.h).

using Sends = std::vector<testing::MemoryDatagramSocket::Datagram>;

const ip::udp::endpoint SSDP_GROUP_ENDPOINT{ip::make_address_v4("239.255.255.250"), 1900};
const ip::udp::endpoint PHONE{ip::make_address_v4("10.77.1.3"), 50123};
const std::string RENDERER_TARGET = "urn:schemas-upnp-org:device:MediaRenderer:1";

// A message without NTS yields an empty string, so it counts as neither alive nor byebye.
std::string nts_of(const testing::MemoryDatagramSocket::Datagram& sent)
{
    return upnp::find_header(sent.bytes, "NTS").value_or("");
}

// Settling before the return lets the task get as far as it can without the clock moving, so the
// first round of nine is already recorded when a test continues.
runtime::TaskHandle start_announcer(SsdpBench& b)
{
    auto task = runtime::spawn(b.io.get_executor(), run_ssdp_announcer(b.responder, b.shutdown), "announcer");
    b.settle();
    return task;
}

runtime::TaskHandle start_listener(SsdpBench& b)
{
    auto task = runtime::spawn(b.io.get_executor(), run_ssdp_search_listener(b.responder, b.shutdown), "listener");
    b.settle();
    return task;
}

TEST(SsdpAnnouncer, AnnouncesThreeTimesAtStartThenEveryTenSeconds)
{
    SsdpBench b;
    const auto announcer = start_announcer(b);
    struct Step {
        std::chrono::milliseconds advance;
        std::size_t sent;
    };
    // The advances add up to 0, 999, 1000, 3999, 4000, 13999, 14000 and 24000 ms. A round is
    // checked one millisecond before it is due and again when it is due, so an early or a late one
    // shows. The last step covers a whole interval at once.
    const Step steps[] = {{0ms, 9}, {999ms, 9}, {1ms, 18}, {2999ms, 18}, {1ms, 27}, {9999ms, 27}, {1ms, 36}, {10s, 45}};
    for (const auto& step : steps) {
        b.advance(step.advance);
        EXPECT_EQ(b.sends().size(), step.sent) << "at " << b.since_start(b.clock.now()).count() << " ms";
    }
    const std::chrono::milliseconds round_at[] = {0ms, 1000ms, 4000ms, 14000ms, 24000ms};
    const auto targets = all_search_targets(b.responder->identity);
    // Must be an assert: the loop below indexes round_at by i / 9, and more than 45 sends would
    // run past its five entries.
    ASSERT_EQ(b.sends().size(), 45u);
    for (std::size_t i = 0; i < b.sends().size(); ++i) {
        SCOPED_TRACE(i);
        const auto& sent = b.sends()[i];
        // A round has nine messages, so i / 9 is the round and i % 9 the target: message 20
        // belongs to the third round at 4000 ms and to targets[2]. The stamps do not restart with
        // a round; they run from 1 to 45.
        EXPECT_EQ(b.since_start(sent.at), round_at[i / 9]);
        EXPECT_EQ(sent.peer, SSDP_GROUP_ENDPOINT);
        // Every message draws its own id and carries the responder's wall time.
        EXPECT_EQ(sent.bytes, build_notify(b.responder->identity, targets[i % 9], "ssdp:alive",
                                           SsdpBench::stamp(static_cast<int>(i) + 1)));
    }
    b.stop.send(true);
    b.settle();
    EXPECT_TRUE(announcer.is_finished());
}

TEST(SsdpAnnouncer, AStopSaysByebyeOnlyOnceTheStartRoundsAreOut)
{
    enum class Stop { sent, sender_gone };
    struct Case {
        const char* name;
        std::chrono::milliseconds at;
        Stop how;
        std::size_t alive;
        std::optional<std::chrono::milliseconds> byebye_at;
    };
    // Rounds of nine go out at 0, 1000, 4000 and 14000 ms. A stop at 2000 ms has 18 messages
    // behind it and brings no byebye; one at 20000 ms has 36 behind it and brings the byebyes at
    // that moment.
    const Case cases[] = {
        {"stop before the second round", 500ms, Stop::sent, 9, std::nullopt},
        {"stop before the third round", 2000ms, Stop::sent, 18, std::nullopt},
        {"stop after the third round", 5000ms, Stop::sent, 27, 5000ms},
        {"stop between later rounds", 20000ms, Stop::sent, 36, 20000ms},
        // A sender that goes away sent no stop: the start rounds still go
        // out, and the byebyes follow.
        {"sender gone before the third round", 2000ms, Stop::sender_gone, 27, 4000ms},
        {"sender gone after the third round", 5000ms, Stop::sender_gone, 27, 5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SsdpBench b;
        const auto announcer = start_announcer(b);
        b.run_for(c.at);
        // Assigning an empty sender destroys the one the bench held, so the announcer loses its
        // sender without ever being sent a stop.
        if (c.how == Stop::sent)
            b.stop.send(true);
        else
            b.stop = {};
        b.settle();
        // Long enough for three more ten-second rounds, so one that outlived the stop would spoil
        // the counts below.
        b.run_for(30s);
        EXPECT_TRUE(announcer.is_finished());
        EXPECT_EQ(b.clock.pending(), 0u);

        const auto alive = std::count_if(b.sends().begin(), b.sends().end(),
                                         [](const auto& sent) { return nts_of(sent) == "ssdp:alive"; });
        EXPECT_EQ(static_cast<std::size_t>(alive), c.alive);
        if (!c.byebye_at) {
            EXPECT_EQ(b.sends().size(), c.alive);
            continue;
        }
        ASSERT_EQ(b.sends().size(), c.alive + 9);
        const auto targets = all_search_targets(b.responder->identity);
        for (std::size_t i = 0; i < 9; ++i) {
            const auto& sent = b.sends()[c.alive + i];
            // All nine byebyes are compared under the same stamp 0, while alive messages count up
            // from 1.
            EXPECT_EQ(sent.bytes, build_notify(b.responder->identity, targets[i], "ssdp:byebye", SsdpBench::stamp(0)));
            EXPECT_EQ(sent.peer, SSDP_GROUP_ENDPOINT);
            EXPECT_EQ(b.since_start(sent.at), *c.byebye_at);
        }
    }
}

// What is left of one session after its bench is destroyed. The sends are held by value, so runs
// can be compared with each other later.
struct SessionRun {
    Sends sends;
    bool failure_injected = false;
    bool ended = false;
    std::size_t clock_waits = 0;  // left on the clock once the session is over
    std::size_t answered = 0;     // "DLNA SSDP M-SEARCH remote=" lines
};

// Every operation of the socket fails once, in its own run of a whole
// session; the loop ends at the first run that reaches its end without a
// failure.
template <class Session>
std::pair<std::vector<SessionRun>, std::optional<SessionRun>> fail_each_step(Session session)
{
    std::vector<SessionRun> failed;
    // Run n lets socket operation n fail. Once n is past the last operation nothing fails, and
    // that run becomes the reference: a session of 36 operations gives failed runs 0 to 35 and a
    // clean run at n = 36. If 200 runs bring no clean one, the caller gets an empty optional and
    // must check it.
    for (std::size_t n = 0; n < 200; ++n) {
        auto run = session(n);
        if (!run.failure_injected)
            return {std::move(failed), std::move(run)};
        failed.push_back(std::move(run));
    }
    return {std::move(failed), std::nullopt};
}

// Has to be called while the bench is alive and after the last settle, as it reads the socket, the
// clock and the log at that moment.
SessionRun finish(SsdpBench& b, const runtime::TaskHandle& task)
{
    return SessionRun{b.sends(), b.socket().failure_injected(), task.is_finished(), b.clock.pending(),
                      lines_with(*b.log, "DLNA SSDP M-SEARCH remote=").size()};
}

// A failed send loses its datagram and nothing else: every other message,
// byte for byte and at its time, goes out as in a run without failures.
void expect_only_the_failed_sends_lost(const std::vector<SessionRun>& failed, const SessionRun& clean)
{
    std::size_t failed_sends = 0;
    for (std::size_t n = 0; n < failed.size(); ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " failed");
        const auto& run = failed[n];
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.clock_waits, 0u);
        EXPECT_EQ(run.answered, clean.answered);
        // The memory socket records a failed send too, with its failed flag set, so both lists
        // have the same length and can be compared index by index. The assert keeps the loop
        // inside both.
        ASSERT_EQ(run.sends.size(), clean.sends.size());
        for (std::size_t i = 0; i < run.sends.size(); ++i) {
            EXPECT_EQ(run.sends[i].bytes, clean.sends[i].bytes);
            EXPECT_EQ(run.sends[i].peer, clean.sends[i].peer);
            EXPECT_EQ(run.sends[i].at, clean.sends[i].at);
            failed_sends += run.sends[i].failed ? 1 : 0;
        }
    }
    // Each send was the failing operation of exactly one run.
    EXPECT_EQ(failed_sends, clean.sends.size());
}

TEST(SsdpAnnouncer, AFailedSendLosesOnlyItsOwnDatagram)
{
    const auto [failed, clean] = fail_each_step([](std::size_t n) {
        SsdpBench b;
        // Set before the task starts, so that n = 0 hits its very first socket operation.
        b.socket().fail_operation(n);
        const auto announcer = start_announcer(b);
        // Covers the start rounds at 0, 1000 and 4000 ms but not the one at 14000 ms, so the stop
        // that follows adds nine byebyes to 27 alive messages.
        b.run_for(5s);
        b.stop.send(true);
        b.settle();
        return finish(b, announcer);
    });
    ASSERT_TRUE(clean) << "no run got through without a failure";
    EXPECT_TRUE(clean->ended);
    ASSERT_EQ(clean->sends.size(), 36u);  // three alive rounds and the byebyes
    EXPECT_EQ(failed.size(), 36u);        // every operation is a send
    expect_only_the_failed_sends_lost(failed, *clean);
}

TEST(SsdpSearchListener, AnswersEachTargetTwiceFiftyMillisecondsApart)
{
    SsdpBench b;
    const auto listener = start_listener(b);
    b.socket().deliver(search("ST: " + RENDERER_TARGET + "\r\n"), PHONE);
    b.settle();
    // Both sends are compared with this one text: the repeat carries the id drawn for the first
    // send and does not draw another.
    const auto reply = build_search_response(b.responder->identity, RENDERER_TARGET, SsdpBench::stamp(1));
    ASSERT_EQ(b.sends().size(), 1u);
    EXPECT_EQ(b.sends()[0].bytes, reply);
    EXPECT_EQ(b.sends()[0].peer, PHONE);
    b.advance(49ms);
    EXPECT_EQ(b.sends().size(), 1u);
    b.advance(1ms);
    ASSERT_EQ(b.sends().size(), 2u);
    EXPECT_EQ(b.sends()[1].bytes, reply);
    EXPECT_EQ(b.sends()[1].peer, PHONE);
    EXPECT_EQ(lines_with(*b.log, "DLNA SSDP M-SEARCH remote=10.77.1.3:50123 st=" + RENDERER_TARGET).size(), 1u);
    b.stop.send(true);
    b.settle();
    EXPECT_TRUE(listener.is_finished());
}

TEST(SsdpSearchListener, ASlowAnswerNeverHoldsUpTheNextSender)
{
    SsdpBench b;
    const auto listener = start_listener(b);
    const ip::udp::endpoint slow{ip::make_address_v4("10.77.1.3"), 50123};
    const ip::udp::endpoint quick{ip::make_address_v4("10.77.1.4"), 50124};
    b.socket().deliver(search("ST: ssdp:all\r\n"), slow);  // nine targets, 50 ms each
    b.settle();
    // Puts the second search between two sends of the first answer, at 30 ms, while that answer is
    // waiting on the clock.
    b.advance(30ms);
    b.socket().deliver(search("ST: " + RENDERER_TARGET + "\r\n"), quick);
    b.settle();
    b.run_for(500ms);
    const auto heard = [&](const ip::udp::endpoint& who) {
        std::vector<std::chrono::milliseconds> at;
        for (const auto& sent : b.sends())
            if (sent.peer == who)
                at.push_back(b.since_start(sent.at));
        return at;
    };
    std::vector<std::chrono::milliseconds> slow_expected;
    // The repeat of one target falls together with the first send of the next: target 0 goes out
    // at 0 and 50 ms, target 1 at 50 and 100 ms, and target 8 ends the answer at 450 ms.
    for (int i = 0; i < 9; ++i) {
        slow_expected.push_back(i * 50ms);
        slow_expected.push_back((i + 1) * 50ms);
    }
    EXPECT_EQ(heard(slow), slow_expected);
    EXPECT_EQ(heard(quick), (std::vector<std::chrono::milliseconds>{30ms, 80ms}));

    // A stop ends the answers still under way.
    b.socket().deliver(search("ST: ssdp:all\r\n"), quick);
    b.settle();
    // Counted after the new answer has begun but before its repeats, so an answer that went on
    // after the stop would raise the number.
    const auto sent_before_stop = b.sends().size();
    b.stop.send(true);
    b.settle();
    EXPECT_TRUE(listener.is_finished());
    EXPECT_EQ(b.clock.pending(), 0u);
    b.run_for(1s);
    EXPECT_EQ(b.sends().size(), sent_before_stop);
}

TEST(SsdpSearchListener, ASendersShareRefillsOnTheResponderClock)
{
    SsdpBench b;
    const auto listener = start_listener(b);
    // Returns the total of accepted searches since the start, not those of this batch, so the
    // expected values below add up.
    const auto searches = [&](int count) {
        for (int i = 0; i < count; ++i)
            b.socket().deliver(search("ST: " + RENDERER_TARGET + "\r\n"), PHONE);
        b.settle();
        return lines_with(*b.log, "DLNA SSDP M-SEARCH remote=").size();
    };
    const auto drop_lines = [&] { return lines_with(*b.log, "reason=over the sender's search rate"); };
    EXPECT_EQ(searches(11), 10u);
    ASSERT_EQ(drop_lines().size(), 1u);
    EXPECT_NE(drop_lines()[0].find(" count=1"), std::string::npos);
    b.advance(50ms);  // half a search back: still refused, and no second line within the second
    EXPECT_EQ(searches(1), 10u);
    EXPECT_EQ(drop_lines().size(), 1u);
    // With the 50 ms before, 110 ms have given back 1.1 searches: one is accepted and a tenth
    // remains.
    b.advance(60ms);
    EXPECT_EQ(searches(1), 11u);
    // A second on, the next drop has its line, which counts the one unlogged.
    b.advance(1s);
    // The budget fills up to ten at most, so ten of these eleven pass and the total goes from 11
    // to 21. The refused one is logged together with the unlogged refusal at 50 ms, which makes
    // count=2.
    EXPECT_EQ(searches(11), 21u);
    ASSERT_EQ(drop_lines().size(), 2u);
    EXPECT_NE(drop_lines()[1].find(" count=2"), std::string::npos);
    b.stop.send(true);
    b.run_for(100ms);
    EXPECT_TRUE(listener.is_finished());
}

TEST(SsdpSearchListener, AnswersInFlightAreBoundedAndFreedAsTheyEnd)
{
    SsdpBench b;
    const auto listener = start_listener(b);
    // Seven phones with ten searches each: each within its share, and more
    // than the answers that may be under way at once.
    for (unsigned phone_no = 0; phone_no < 7; ++phone_no)
        for (int i = 0; i < 10; ++i)
            b.socket().deliver(search("ST: " + RENDERER_TARGET + "\r\n"),
                               ip::udp::endpoint(ip::address_v4(ip::make_address_v4("10.77.1.10").to_uint() + phone_no),
                                                 50000));
    b.settle();
    EXPECT_EQ(lines_with(*b.log, "DLNA SSDP M-SEARCH remote=").size(), MAX_PENDING_SEARCH_ANSWERS);
    EXPECT_EQ(lines_with(*b.log, "reason=too many answers pending count=1").size(), 1u);
    EXPECT_EQ(b.sends().size(), MAX_PENDING_SEARCH_ANSWERS);
    // The answers end with their repeats, and a search is answered again.
    b.advance(50ms);
    EXPECT_EQ(b.sends().size(), 2 * MAX_PENDING_SEARCH_ANSWERS);
    // PHONE is not among the seven, so its own share is untouched and this search tests just
    // whether places have come free.
    b.socket().deliver(search("ST: " + RENDERER_TARGET + "\r\n"), PHONE);
    b.settle();
    EXPECT_EQ(lines_with(*b.log, "DLNA SSDP M-SEARCH remote=").size(), MAX_PENDING_SEARCH_ANSWERS + 1);
    b.stop.send(true);
    b.settle();
    EXPECT_TRUE(listener.is_finished());
}

TEST(SsdpSearchListener, AFailedReceiveOrSendEndsNothingButItself)
{
    const auto [failed, clean] = fail_each_step([](std::size_t n) {
        SsdpBench b;
        b.socket().fail_operation(n);
        const auto listener = start_listener(b);
        b.socket().deliver(search("ST: " + RENDERER_TARGET + "\r\n"), PHONE);
        b.settle();
        b.advance(50ms);
        b.stop.send(true);
        b.settle();
        return finish(b, listener);
    });
    ASSERT_TRUE(clean) << "no run got through without a failure";
    EXPECT_TRUE(clean->ended);
    EXPECT_EQ(clean->answered, 1u);
    ASSERT_EQ(clean->sends.size(), 2u);
    // The clean run has two sends, so more than two failed runs prove that some failures hit
    // receives.
    EXPECT_GT(failed.size(), clean->sends.size()) << "the receives were never failed";
    // A failed receive loses no search: the datagram is read by the next.
    expect_only_the_failed_sends_lost(failed, *clean);
}

// A phone's UDP socket on a loopback address of its own.
struct Phone {
    // The initializer runs before the constructor body, so the socket is open when bind is called.
    // The destructor closes it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    explicit Phone(const char* address)
    {
        // The port stays zero, so the kernel picks a free one; tests match the logged address
        // without its port.
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(ip::make_address_v4(address).to_uint());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    }
    ~Phone() { ::close(fd); }
    void send(std::uint16_t port, const std::string& datagram) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The zero timeout makes this a pure check, so it can be asked between steps of the io_context
    // on the same thread without holding up the listener.
    bool readable() const
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // Takes one datagram without waiting and returns an empty string if there is none, so a
    // comparison with a reply fails rather than hangs.
    std::string take() const
    {
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// Runs `io` until `done()` holds, for two seconds at most.
template <class Done>
bool run_until(asio::io_context& io, Done done)
{
    const auto end = std::chrono::steady_clock::now() + 2s;
    // The phone's socket is not part of io, so a datagram reaching it wakes no handler. The loop
    // therefore runs one handler or waits 10 ms, then asks done() again. The step count also ends
    // a run whose handlers never stop.
    for (int step = 0; step < 10000 && !done() && std::chrono::steady_clock::now() < end; ++step)
        io.run_one_for(10ms);
    return done();
}

// What only the kernel's socket shows: MSG_TRUNC reports an oversized
// datagram's full length, so it is dropped rather than read cut short, and
// the answers reach the sender's own port.
TEST(SsdpSearchListener, OnAKernelSocketOversizedDatagramsAreDroppedAndAnswersReachTheSender)
{
    asio::io_context io;
    // Without the guard, an io_context that ran out of work would stop, and later run_one_for
    // calls would return at once instead of waiting.
    auto work = asio::make_work_guard(io);
    testing::ManualClock clock;
    auto log = runtime::DiagnosticsLog::memory();
    ip::udp::socket socket(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    socket.non_blocking(true);
    // Port zero let the kernel choose, so the number has to be read here, before the socket is
    // moved into the responder.
    const auto port = socket.local_endpoint().port();
    SsdpIdentity identity = testing::bench_identity();
    identity.interface_ip = ip::make_address_v4("127.0.0.1");
    int ids_drawn = 0;
    auto responder = std::make_shared<SsdpResponder>(SsdpResponder{
        identity, {lan_entry("127.0.0.1", "255.0.0.0")}, std::move(socket), *log,
        SessionSources{clock, [&] { return "nls-" + std::to_string(++ids_drawn); },
                       [] { return testing::BENCH_WALL_TIME; }}});
    auto [stop, shutdown] = runtime::make_watch<bool>(false);
    const auto listener = runtime::spawn(io.get_executor(), run_ssdp_search_listener(responder, shutdown), "listener");

    const Phone phone("127.0.0.2");
    // Cut at the listener's 4096 bytes, it would still read as a search
    // for all nine targets.
    phone.send(port, "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n"
                     "X-Pad: " + std::string(5000, 'a') + "\r\n\r\n");
    phone.send(port, search("ST: " + RENDERER_TARGET + "\r\n"));
    // Stamp 1 is the first id drawn: the oversized datagram sent before this search must not have
    // used one up.
    const auto reply = build_search_response(identity, RENDERER_TARGET, testing::SsdpBench::stamp(1));
    ASSERT_TRUE(run_until(io, [&] { return phone.readable(); }));
    EXPECT_EQ(phone.take(), reply);
    const auto answered = lines_with(*log, "DLNA SSDP M-SEARCH remote=127.0.0.2:");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_NE(answered[0].find(" st=" + RENDERER_TARGET), std::string::npos);
    // The repeat waits on the clock once the first send has completed.
    ASSERT_TRUE(run_until(io, [&] { return clock.pending() == 1; }));
    // Advancing before the wait is registered would leave the repeat due 50 ms after the new time,
    // and it would not come; hence the wait for one pending entry above.
    clock.advance(50ms);
    ASSERT_TRUE(run_until(io, [&] { return phone.readable(); }));
    EXPECT_EQ(phone.take(), reply);

    stop.send(true);
    EXPECT_TRUE(run_until(io, [&] { return listener.is_finished(); }));
    EXPECT_FALSE(phone.readable());
}

TEST(SearchRateLimiter, SpoofedSendersCannotGrowTheTable)
{
    SearchRateLimiter limiter;
    auto now = runtime::Clock::time_point{} + 1h;
    // Counts up from 10.0.0.0. The offsets 5000 and 9000 used below stand for new senders, which
    // holds as long as MAX_TRACKED_SENDERS is not above 5000.
    const auto sender = [](std::uint32_t n) { return ip::address_v4(0x0A000000u + n); };
    for (std::uint32_t n = 0; n < MAX_TRACKED_SENDERS; ++n)
        ASSERT_TRUE(limiter.admit(sender(n), now));
    // Past the bound, new senders share one bucket with its one burst.
    int shared = 0;
    for (std::uint32_t n = 0; n < 100; ++n)
        shared += limiter.admit(sender(5000 + n), now) ? 1 : 0;
    EXPECT_EQ(shared, static_cast<int>(SEARCH_BURST));
    // The shared bucket is not counted as a tracked sender, so the table still shows exactly its
    // bound.
    EXPECT_EQ(limiter.tracked_senders(), MAX_TRACKED_SENDERS);
    // Once the tracked ones have their share back, their places are free.
    now += 1s;
    // Every tracked sender spent one search, which is given back in 100 ms, so after a second all
    // are full again and are cleared. The new sender is then the one entry left.
    EXPECT_TRUE(limiter.admit(sender(9000), now));
    EXPECT_EQ(limiter.tracked_senders(), 1u);
}

}  // namespace
}  // namespace mirava::dlna
