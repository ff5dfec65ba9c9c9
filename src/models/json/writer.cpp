// The record writers. Written by hand because pages and stored files rely on
// the exact bytes: member order, the two layouts, the string escapes and the
// number forms.
#include "models/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "models/json/shortest_decimal.h"

namespace mirava::models {
namespace {

void append_escaped(std::string& out, std::string_view text)
{
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall into the control
        // range below; as unsigned they pass through and UTF-8 sequences stay whole.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (c < 0x20) {
                static constexpr char HEX[] = "0123456789abcdef";
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
            } else {
                out += ch;
            }
        }
    }
}

void append_quoted(std::string& out, std::string_view text)
{
    out += '"';
    // The output must stay UTF-8 for the readers to take the files back: a
    // stray byte (a path from a non-UTF-8 file name, say) would otherwise
    // make the whole download list unreadable.
    if (is_valid_utf8(text))
        append_escaped(out, text);
    else
        append_escaped(out, lossy_utf8(text));
    out += '"';
}

// Without exponent for magnitudes in [1e-5, 1e16), with an exponent that has
// no plus sign elsewhere.
constexpr json_detail::DecimalLayout RECORD_NUMBERS{.lowest_fixed = -5, .highest_fixed = 15};

// Infinity and NaN are written as null. With this layout 1e16 gives "1e16", without the plus sign
// the compact value writer uses.
void append_double(std::string& out, double value)
{
    if (std::isfinite(value))
        json_detail::append_shortest_decimal(out, value, RECORD_NUMBERS);
    else
        out += "null";
}

// Lays out values in the compact or the pretty form; callers emit members
// and elements in record order.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty) : pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Needs an open object, because next_entry reads the innermost level. Exactly one value, or
    // one begin and end pair, must follow before the next key.
    void key(std::string_view name)
    {
        next_entry();
        append_quoted(out_, name);
        out_ += pretty_ ? ": " : ":";
        after_key_ = true;
    }

    void string(std::string_view text)
    {
        before_value();
        append_quoted(out_, text);
    }
    void boolean(bool b)
    {
        before_value();
        out_ += b ? "true" : "false";
    }
    void null()
    {
        before_value();
        out_ += "null";
    }
    void number(std::uint64_t n)
    {
        before_value();
        out_ += std::to_string(n);
    }
    void number(double d)
    {
        before_value();
        append_double(out_, d);
    }
    // The cast picks the integer overload of number(); other integer types would be ambiguous
    // between it and the double one. Values must not be negative, as they would wrap to huge
    // numbers. An absent value still fills its place with null, so the member never disappears.
    template <class T>
    void optional_number(const std::optional<T>& n)
    {
        if (n)
            number(static_cast<std::uint64_t>(*n));
        else
            null();
    }

    // Moves the text out, so it is called once, after the last bracket is closed.
    std::string take() { return std::move(out_); }

private:
    struct Level {
        // True until the first key or element; decides both the comma before an entry and the line
        // break before the closing bracket.
        bool empty = true;
    };

    void open(char bracket)
    {
        // Must run before the new level is pushed: the comma and indent belong to the enclosing
        // level, whose entry this bracket starts.
        before_value();
        out_ += bracket;
        levels_.push_back({});
    }

    void close(char bracket)
    {
        const bool empty = levels_.back().empty;
        // The level is popped before the break so that the closing bracket lines up with the
        // parent's indent. With no entries there is no break, and even the pretty form gives "{}"
        // or "[]".
        levels_.pop_back();
        if (!empty)
            line_break();
        out_ += bracket;
    }

    // A value directly after its key sits on the key's line; any other value
    // is a list element and starts an entry of its own.
    void before_value()
    {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // The outermost value has no level around it and gets neither comma nor line break.
        if (!levels_.empty())
            next_entry();
    }

    // The comma goes before the break, so it ends the previous entry's line; a first entry gets
    // only the break.
    void next_entry()
    {
        Level& level = levels_.back();
        if (!level.empty)
            out_ += ',';
        level.empty = false;
        line_break();
    }

    void line_break()
    {
        if (!pretty_)
            return;
        out_ += '\n';
        // Two spaces for each open level: a member of an object inside a list sits at depth two
        // and gets four.
        out_.append(2 * levels_.size(), ' ');
    }

    bool pretty_;
    // Set by key() and cleared by the value that follows, including an opening bracket.
    bool after_key_ = false;
    std::vector<Level> levels_;
    std::string out_;
};

// In this and the other record overloads the order of calls is the order of members in the output.
void write(JsonWriter& w, const AppSettings& s)
{
    w.begin_object();
    w.key("deviceName"); w.string(s.device_name);
    w.key("udn"); w.string(s.udn);
    w.key("autoPlay"); w.boolean(s.auto_play);
    w.key("darkMode"); w.boolean(s.dark_mode);
    w.key("downloadsEnabled"); w.boolean(s.downloads_enabled);
    w.end_object();
}

void write(JsonWriter& w, const MediaVariant& v)
{
    w.begin_object();
    w.key("label"); w.string(v.label);
    w.key("url"); w.string(v.url);
    w.key("bandwidth"); w.optional_number(v.bandwidth);
    w.key("width"); w.optional_number(v.width);
    w.key("height"); w.optional_number(v.height);
    w.end_object();
}

// The call for each element is resolved when the template is instantiated, through the namespace
// of JsonWriter, so overloads defined further down are found too.
template <class T>
void write(JsonWriter& w, const std::vector<T>& list)
{
    w.begin_array();
    for (const auto& element : list)
        write(w, element);
    w.end_array();
}

void write(JsonWriter& w, const CastMediaItem& item)
{
    w.begin_object();
    w.key("id"); w.string(item.id);
    w.key("url"); w.string(item.url);
    // Written as null when absent, so every item has the same set of members.
    w.key("dedupeKey");
    if (item.dedupe_key)
        w.string(*item.dedupe_key);
    else
        w.null();
    w.key("title"); w.string(item.title);
    w.key("receivedAt"); w.string(item.received_at);
    w.key("source"); w.string(item.source);
    w.key("streamKind"); w.string(stream_kind_json_text(item.stream_kind));
    w.key("variants"); write(w, item.variants);
    w.end_object();
}

void write(JsonWriter& w, const DownloadTask& task)
{
    w.begin_object();
    w.key("id"); w.string(task.id);
    w.key("item"); write(w, task.item);
    // The task's own kind, written separately from the one inside its nested item.
    w.key("streamKind"); w.string(stream_kind_json_text(task.stream_kind));
    w.key("outputPath"); w.string(task.output_path);
    w.key("status"); w.string(download_status_json_text(task.status));
    w.key("progress"); w.number(task.progress);
    w.key("downloadedSize"); w.number(task.downloaded_size);
    w.key("speed"); w.string(task.speed);
    w.key("message"); w.string(task.message);
    w.key("createdAt"); w.string(task.created_at);
    w.end_object();
}

void write(JsonWriter& w, const ServiceStatus& s)
{
    w.begin_object();
    w.key("isRunning"); w.boolean(s.is_running);
    w.key("deviceIp"); w.string(s.device_ip);
    w.key("httpPort"); w.optional_number(s.http_port);
    w.key("message"); w.string(s.message);
    w.end_object();
}

void write(JsonWriter& w, const AppStateSnapshot& s)
{
    w.begin_object();
    w.key("settings"); write(w, s.settings);
    w.key("service"); write(w, s.service);
    w.key("receivedItems"); write(w, s.received_items);
    w.key("downloads"); write(w, s.downloads);
    w.key("downloadDirectory"); w.string(s.download_directory);
    w.end_object();
}

void write(JsonWriter& w, const PreparedStream& p)
{
    w.begin_object();
    w.key("id"); w.string(p.id);
    w.key("playbackUrl"); w.string(p.playback_url);
    w.end_object();
}

void write(JsonWriter& w, const PlayEventPayload& p)
{
    w.begin_object();
    w.key("item"); write(w, p.item);
    w.key("preparedStream");
    if (p.prepared_stream)
        write(w, *p.prepared_stream);
    else
        w.null();
    w.end_object();
}

// Each call uses a fresh JsonWriter, so no level or pending key carries over from one text to
// another.
template <class T>
std::string written(const T& value, bool pretty)
{
    JsonWriter w(pretty);
    write(w, value);
    return w.take();
}

}  // namespace

std::string write_settings_json(const AppSettings& settings) { return written(settings, true); }

std::string write_download_list_json(const std::vector<DownloadTask>& tasks) { return written(tasks, true); }

// The compact form stays on one line: line_break adds nothing and newlines inside strings are
// escaped.
std::string write_snapshot_json(const AppStateSnapshot& snapshot) { return written(snapshot, false); }

std::string write_play_event_payload(const PlayEventPayload& payload) { return written(payload, false); }

// A bare JSON string with its quotes, not an object.
std::string write_stream_kind_reply(StreamKind kind) { return json_quote(stream_kind_json_text(kind)); }

std::string write_variants_json(const std::vector<MediaVariant>& variants) { return written(variants, false); }

std::string write_prepared_stream_json(const PreparedStream& stream) { return written(stream, false); }

std::string write_item_json(const CastMediaItem& item) { return written(item, false); }

std::string json_quote(std::string_view text)
{
    std::string out;
    append_quoted(out, text);
    return out;
}

// A bare number in the record form: 0 gives "0.0", 0.25 gives "0.25", and NaN gives null.
std::string write_progress_json(double progress)
{
    std::string out;
    append_double(out, progress);
    return out;
}

}  // namespace mirava::models
