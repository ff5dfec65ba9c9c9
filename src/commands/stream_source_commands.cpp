/*
 * Lets a page ask what kind of stream a URL leads to and which HLS variants it offers. Both bodies
 * read the URL, await the detector and write what it found as JSON. What a detector returns goes
 * straight to the writer, with no error branch between them.
 */
#include "commands/stream_source_commands.h"

#include "commands/command_table.h"
#include "models/json.h"
#include "stream_analyzer/hls_variants.h"
#include "stream_analyzer/stream_kind.h"

namespace mirava::commands {

namespace {

boost::asio::awaitable<CommandReply> analyze_stream_kind(CommandArgs& args)
{
    MIRAVA_TRY_ARG(url, args.text("url"));
    auto kind = co_await stream_analyzer::detect_stream_kind(std::move(url));
    co_return models::write_stream_kind_reply(kind);
}

boost::asio::awaitable<CommandReply> analyze_hls_variants(CommandArgs& args)
{
    MIRAVA_TRY_ARG(url, args.text("url"));
    auto variants = co_await stream_analyzer::detect_hls_variants(std::move(url));
    co_return models::write_variants_json(variants);
}

}  // namespace

void register_stream_source_commands(CommandTable& table)
{
    table.add_task("analyze_stream_kind", analyze_stream_kind);
    table.add_task("analyze_hls_variants", analyze_hls_variants);
}

}  // namespace mirava::commands
