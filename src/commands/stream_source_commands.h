#pragma once
namespace mirava::commands {

class CommandTable;

// analyze_stream_kind {"url"} -> "unknown" | "vod" | "live"
// analyze_hls_variants {"url"} -> [MediaVariant, ...]
// Neither body fails: detection falls back to the URL rule, variants to [].
void register_stream_source_commands(CommandTable& table);

}  // namespace mirava::commands
