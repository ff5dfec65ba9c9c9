#pragma once
namespace mirava::commands {

class CommandTable;

// prepare_stream_playback / prepare_flv_playback {"url","streamKind"?}
//     -> {"id","playbackUrl"} of a ready loopback HLS stream
// stop_stream_playback / stop_flv_playback {"id"} -> null
// prepare_local_media_playback {"url"} -> {"id","playbackUrl"}
// stop_local_media_playback {"id"} -> null
void register_playback_commands(CommandTable& table);

}  // namespace mirava::commands
