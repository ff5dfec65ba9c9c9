/*
 * Checks how the error output of a child process is captured within a fixed amount of memory and
 * turned into at most one log line. Pieces go into a BoundedCapture, which keeps the start and the
 * end of what it was given, and stderr_log_line then trims, shortens and repairs that text.
 */
#include "transmux/transmux_pipeline.h"

#include <gtest/gtest.h>

namespace mirava::transmux {
namespace {

TEST(TransmuxPipeline, StderrIsKeptBoundedAndLoggedOnce)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<std::string> line;
    };
    const std::string long_text(2500, 'e');
    const Case cases[] = {
        {"nothing written, no line", {}, std::nullopt},
        {"white space only, empty value", {" \n\t "}, "stream playback ffmpeg stderr input=pipe:0 stderr="},
        {"trimmed", {"\n  Connection refused\n"}, "stream playback ffmpeg stderr input=pipe:0 stderr=Connection refused"},
        {"cut to 2000 characters", {long_text},
         "stream playback ffmpeg stderr input=pipe:0 stderr=" + std::string(2000, 'e') + "..."},
        {"invalid bytes replaced", {"bad \xff byte"}, "stream playback ffmpeg stderr input=pipe:0 stderr=bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own capture, since appended pieces add up.
        BoundedCapture capture(STDERR_KEEP_BYTES, STDERR_KEEP_BYTES);
        for (const auto& p : c.pieces)
            capture.append(p);
        EXPECT_EQ(stderr_log_line("ffmpeg", "pipe:0", capture), c.line);
    }
}

TEST(TransmuxPipeline, CaptureKeepsHeadAndTail)
{
    // The limits are 4 bytes of head and 3 of tail, so 6 bytes still fit whole.
    BoundedCapture small(4, 3);
    small.append("abcdef");
    EXPECT_EQ(small.text(), "abcdef");  // nothing dropped yet
    BoundedCapture capture(4, 3);
    for (int i = 0; i < 1000; ++i)
        capture.append("0123456789");
    // Of 10000 bytes the first four and the last three remain, joined by a five-character mark
    // that shows the gap.
    EXPECT_EQ(capture.text(), "0123 ... 789");
    // A process that writes forever still costs a bounded amount.
    BoundedCapture big(STDERR_KEEP_BYTES, STDERR_KEEP_BYTES);
    // Ten million bytes go in; the 5 in the bound below is the length of the gap mark.
    for (int i = 0; i < 10000; ++i)
        big.append(std::string(1000, 'x'));
    EXPECT_LE(big.text().size(), 2 * STDERR_KEEP_BYTES + 5);
}

}  // namespace
}  // namespace mirava::transmux
