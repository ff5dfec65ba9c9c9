// Strict readers for settings.json and downloads.json.
//
// Boost.JSON's event parser checks the grammar (UTF-8, escapes, surrogate
// pairs, whitespace); its events are kept in a small tree that, unlike a
// JSON library's value type, keeps repeated member names and the exact text
// of every number. The records are then read from that tree. The parser
// knows text positions only while it runs, so when a record rule fails the
// text is parsed once more and stopped at the event of the offending node:
// the place where it stops is the line and column of the failure.
#include "models/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "models/json/text_position.h"

namespace mirava::models {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Node and Member contain each other: a Member holds its Node by value, so Node can only hold
// Members through a vector, which may be declared while Member is still incomplete.
struct Member;

// One JSON value. Only the fields that belong to its type are filled. Events are numbered from 1
// in text order: in {"a":1} the opening brace is 1, the key 2, the number 3 and the closing brace
// 4, so the object has begin_event 1 and end_event 4.
struct Node {
    enum class Type { null, boolean, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    std::string text;           // a string's value or a number's JSON text
    double parsed_number = 0;   // the parser's value of a number
    std::vector<Member> members;
    std::vector<Node> elements;
    std::size_t begin_event = 0;
    std::size_t end_event = 0;  // an object's or list's closing bracket
};

// Members stay in a vector in text order, not in a map, so that a repeated name is still there for
// RecordReader::object to refuse.
struct Member {
    std::string name;
    std::size_t key_event = 0;
    Node value;
};

// Deeper nesting than any record is only possible in unknown members; it
// stays well within the parser's and this file's recursion.
constexpr std::size_t MAX_NESTING = MAX_JSON_NESTING;

// Builds the tree; with stop_at set it instead fails at that event so that
// the parser reports how far it got.
class TreeBuilder {
public:
    // The parser requires these four limits of its handler. At their maximum they refuse nothing,
    // which leaves nesting as the only size that is bounded, through the parse options.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    // stop_at is an event number taken from an earlier run over the same text; without it the
    // builder runs to the end.
    explicit TreeBuilder(std::optional<std::size_t> stop_at = std::nullopt) : stop_at_(stop_at) {}

    Node& root() { return root_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) { return open(Node::Type::object, ec); }
    bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
    bool on_array_begin(error_code& ec) { return open(Node::Type::array, ec); }
    bool on_array_end(std::size_t, error_code& ec) { return close(ec); }

    // The parser may deliver a key, string or number in pieces: the part handlers collect them in
    // pending_, and the final handler adds the last piece and takes the whole.
    bool on_key_part(std::string_view s, std::size_t, error_code&)
    {
        pending_ += s;
        return true;
    }
    bool on_key(std::string_view s, std::size_t, error_code& ec)
    {
        pending_ += s;
        // A key counts as an event of its own, so a duplicate can be reported at the key instead
        // of at its value.
        if (!event(ec))
            return false;
        Member member;
        member.name = std::move(pending_);
        member.key_event = events_;
        // A moved-from string has an unspecified value, so it is cleared before the next token is
        // appended to it.
        pending_.clear();
        stack_.back()->members.push_back(std::move(member));
        return true;
    }

    bool on_string_part(std::string_view s, std::size_t, error_code&)
    {
        pending_ += s;
        return true;
    }
    bool on_string(std::string_view s, std::size_t, error_code& ec)
    {
        pending_ += s;
        Node* node = scalar(Node::Type::string, ec);
        if (!node)
            return false;
        node->text = std::move(pending_);
        pending_.clear();
        return true;
    }

    bool on_number_part(std::string_view s, error_code&)
    {
        pending_ += s;
        return true;
    }
    // The conversion to double can round: 9007199254740993 becomes 9007199254740992. The exact
    // digits survive in the node's text, and whole_value reads those.
    bool on_int64(std::int64_t v, std::string_view s, error_code& ec) { return number(static_cast<double>(v), s, ec); }
    bool on_uint64(std::uint64_t v, std::string_view s, error_code& ec) { return number(static_cast<double>(v), s, ec); }
    bool on_double(double v, std::string_view s, error_code& ec) { return number(v, s, ec); }

    bool on_bool(bool b, error_code& ec)
    {
        Node* node = scalar(Node::Type::boolean, ec);
        if (node)
            node->boolean = b;
        return node != nullptr;
    }
    bool on_null(error_code& ec) { return scalar(Node::Type::null, ec) != nullptr; }

    // The parse options leave comments disabled, but the parser's handler interface still calls
    // for both functions.
    bool on_comment_part(std::string_view, error_code&) { return true; }
    bool on_comment(std::string_view, error_code&) { return true; }

private:
    // Counts one event and fails if it is the one to stop at. Both runs must count alike for a
    // stored number to find its place again, so a handler that counts has to do so whether or not
    // stop_at_ is set.
    bool event(error_code& ec)
    {
        ++events_;
        if (stop_at_ && events_ == *stop_at_) {
            ec = json::error::extra_data;  // any error: only the position is used
            return false;
        }
        return true;
    }

    // The slot for the next value: the root, a new list element, or the
    // value of the member whose key came last.
    Node& slot()
    {
        if (stack_.empty())
            return root_;
        Node& parent = *stack_.back();
        if (parent.type == Node::Type::array)
            return parent.elements.emplace_back();
        // The grammar puts a key before each member value, so on_key has already added the member
        // whose value is filled here.
        return parent.members.back().value;
    }

    // Starts any value, lists and objects included (open calls it too). Null means that the run
    // stops here. The pointer stays good only until the vector that holds the node grows, so
    // callers fill the node at once or keep it just while it is open.
    Node* scalar(Node::Type type, error_code& ec)
    {
        // Counted before the slot is made, so a stopped run adds no half-made node.
        if (!event(ec))
            return nullptr;
        Node& node = slot();
        node.type = type;
        node.begin_event = events_;
        return &node;
    }

    bool number(double value, std::string_view s, error_code& ec)
    {
        pending_ += s;
        Node* node = scalar(Node::Type::number, ec);
        if (!node)
            return false;
        node->text = std::move(pending_);
        node->parsed_number = value;
        pending_.clear();
        return true;
    }

    bool open(Node::Type type, error_code& ec)
    {
        Node* node = scalar(type, ec);
        if (!node)
            return false;
        // Only ancestors stay on the stack, so growing a parent's vectors
        // never moves a node that is referred to here.
        stack_.push_back(node);
        return true;
    }

    bool close(error_code& ec)
    {
        if (!event(ec))
            return false;
        // The closing event is kept because a missing member has no place of its own: the end of
        // the object is where its absence is certain.
        stack_.back()->end_event = events_;
        stack_.pop_back();
        return true;
    }

    std::optional<std::size_t> stop_at_;
    std::size_t events_ = 0;
    // Shared by keys, strings and numbers, which works because tokens never overlap; each final
    // handler has to leave it empty.
    std::string pending_;
    Node root_;
    // The lists and objects still open, outermost first. The pointers lead into root_, so the tree
    // may be moved away only after parsing, when the stack is empty again.
    std::vector<Node*> stack_;
};

json::parse_options strict_options()
{
    json::parse_options options;  // no comments, no trailing commas, UTF-8 checked
    // The parser refuses deeper text itself. This also bounds the recursion when the nested nodes
    // are read and later destroyed.
    options.max_depth = MAX_NESTING;
    return options;
}

Error read_error(std::string_view text, std::string problem, std::size_t offset)
{
    return make_error("json.read", std::move(problem) + json_detail::position_text(text, offset));
}

// Builds the tree or reports the first grammar error. Success means that the whole text was one
// JSON value with nothing but whitespace around it.
Result<Node> parse_tree(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return read_error(text, "a byte order mark precedes the JSON value", 0);
    json::basic_parser<TreeBuilder> parser(strict_options());
    error_code ec;
    // The false says that no more text will follow, so a value cut short is an error instead of a
    // wait for the next piece.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec)
        return read_error(text, ec.message(), used);
    // The parser stops after the value and its trailing whitespace.
    if (used != text.size())
        return read_error(text, "unexpected text after the JSON value", used);
    // The tree lives inside the parser's handler and would be destroyed with it, so it is moved
    // out.
    return std::move(parser.handler().root());
}

// Parses again with a builder that fails at the given event and returns how many bytes were
// consumed by then. The text has already parsed without error, so the planned stop is what ends
// this run. A string's or number's event comes only after its characters were read, so the offset
// lies past its start.
std::size_t offset_of_event(std::string_view text, std::size_t event)
{
    json::basic_parser<TreeBuilder> parser(strict_options(), event);
    error_code ec;
    return parser.write_some(false, text.data(), text.size(), ec);
}

// Reads records from the tree; the first rule broken is kept with the event
// where it was noticed.
class RecordReader {
public:
    struct Failure {
        std::string problem;
        std::size_t event;
    };

    // Set whenever a read function has returned false, because each false starts in fail().
    // read_records relies on this when it dereferences the value.
    const std::optional<Failure>& failure() const { return failure_; }

    // The fields hold references into out and write to it as members are met, so a failure can
    // leave it partly filled; read_records then drops it.
    bool settings(const Node& node, AppSettings& out)
    {
        return object(node, "the settings",
                      {
                          text("deviceName", out.device_name),
                          text("udn", out.udn),
                          boolean("autoPlay", out.auto_play),
                          boolean("darkMode", out.dark_mode),
                          boolean("downloadsEnabled", out.downloads_enabled),
                      });
    }

    bool download_list(const Node& node, std::vector<DownloadTask>& out)
    {
        return list<DownloadTask>(node, "the download list", out, &RecordReader::task);
    }

private:
    using ReadValue = std::function<bool(const Node&)>;
    // One expected member: how it is called, whether it must be present, and a function that
    // checks the value and stores it. The functions capture references to the reader and the
    // record, so a Field must not outlive the object() call it is made for.
    struct Field {
        std::string_view name;
        bool required;
        ReadValue read;
    };

    // Returns false so that a caller can record the failure and leave in one statement.
    bool fail(std::string problem, std::size_t event)
    {
        failure_ = Failure{std::move(problem), event};
        return false;
    }

    static std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

    bool wrong_kind(const Node& node, std::string_view expected, std::string_view name)
    {
        return fail("expected " + std::string(expected) + " for " + std::string(name), node.begin_event);
    }

    // Matches members to fields in any order. A name without a field is skipped, even when
    // repeated. In {"udn":"a","x":1,"udn":"b"} the x is passed over and the second udn fails at
    // event 6, its key. Missing members are looked for last, so a bad value is reported before an
    // absent member.
    bool object(const Node& node, std::string_view what, std::vector<Field> fields)
    {
        if (node.type != Node::Type::object)
            return wrong_kind(node, "an object", what);
        std::vector<bool> seen(fields.size(), false);
        for (const Member& member : node.members) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (member.name != fields[i].name)
                    continue;
                // Checked before the value is read, so a duplicate is refused whatever it holds
                // and cannot overwrite the first.
                if (seen[i])
                    return fail("duplicate member " + quoted(member.name), member.key_event);
                seen[i] = true;
                if (!fields[i].read(member.value))
                    return false;
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return fail("missing member " + quoted(fields[i].name), node.end_event);
        return true;
    }

    // Reads into a vector of its own and replaces out only when every element was accepted. An
    // empty list gives an empty vector.
    template <class T>
    bool list(const Node& node, std::string_view what, std::vector<T>& out,
              bool (RecordReader::*read_element)(const Node&, T&))
    {
        if (node.type != Node::Type::array)
            return wrong_kind(node, "a list", what);
        std::vector<T> elements;
        elements.reserve(node.elements.size());
        for (const Node& element : node.elements)
            if (!(this->*read_element)(element, elements.emplace_back()))
                return false;
        out = std::move(elements);
        return true;
    }

    // The three numbers may be absent or null. For an absent one no reader runs, so the field
    // keeps the state the new element was made with.
    bool variant(const Node& node, MediaVariant& out)
    {
        return object(node, "a variant",
                      {
                          text("label", out.label),
                          text("url", out.url),
                          whole("bandwidth", out.bandwidth, false),
                          whole("width", out.width, false),
                          whole("height", out.height, false),
                      });
    }

    bool item(const Node& node, CastMediaItem& out)
    {
        // Both members may be absent, and object() then never touches their fields; emptying them
        // first keeps old contents from passing for read ones.
        out.dedupe_key.reset();
        out.variants.clear();
        return object(node, "a media item",
                      {
                          text("id", out.id),
                          text("url", out.url),
                          optional_text("dedupeKey", out.dedupe_key),
                          text("title", out.title),
                          text("receivedAt", out.received_at),
                          text("source", out.source),
                          enumeration("streamKind", out.stream_kind, parse_stream_kind),
                          {"variants", false,
                           [this, &out](const Node& n) {
                               // The member may be left out, but when present it must be a list:
                               // null is refused here, unlike for dedupeKey.
                               return list<MediaVariant>(n, quoted("variants"), out.variants,
                                                         &RecordReader::variant);
                           }},
                      });
    }

    // streamKind is required twice, in the task and in its item; each is read on its own and the
    // two are not compared.
    bool task(const Node& node, DownloadTask& out)
    {
        return object(node, "a download task",
                      {
                          text("id", out.id),
                          {"item", true, [this, &out](const Node& n) { return item(n, out.item); }},
                          enumeration("streamKind", out.stream_kind, parse_stream_kind),
                          text("outputPath", out.output_path),
                          enumeration("status", out.status, parse_download_status),
                          {"progress", true, [this, &out](const Node& n) { return progress(n, out.progress); }},
                          whole("downloadedSize", out.downloaded_size),
                          text("speed", out.speed),
                          text("message", out.message),
                          text("createdAt", out.created_at),
                      });
    }

    Field text(std::string_view name, std::string& out)
    {
        return {name, true, [this, name, &out](const Node& n) {
                    if (n.type != Node::Type::string)
                        return wrong_kind(n, "a string", quoted(name));
                    out = n.text;
                    return true;
                }};
    }

    // Absent and null are both accepted: null clears the value, while an absent member leaves it
    // as it was.
    Field optional_text(std::string_view name, std::optional<std::string>& out)
    {
        return {name, false, [this, name, &out](const Node& n) {
                    if (n.type == Node::Type::null) {
                        out.reset();
                        return true;
                    }
                    if (n.type != Node::Type::string)
                        return wrong_kind(n, "a string or null", quoted(name));
                    out = n.text;
                    return true;
                }};
    }

    Field boolean(std::string_view name, bool& out)
    {
        return {name, true, [this, name, &out](const Node& n) {
                    if (n.type != Node::Type::boolean)
                        return wrong_kind(n, "true or false", quoted(name));
                    out = n.boolean;
                    return true;
                }};
    }

    // The parse function decides which words are known, and its empty result becomes an error that
    // quotes the word found, so an unknown word never turns into a default.
    template <class E>
    Field enumeration(std::string_view name, E& out, std::optional<E> (*parse)(std::string_view))
    {
        return {name, true, [this, name, &out, parse](const Node& n) {
                    if (n.type != Node::Type::string)
                        return wrong_kind(n, "a string", quoted(name));
                    auto value = parse(n.text);
                    if (!value)
                        return fail("unknown value " + quoted(n.text) + " for " + quoted(name), n.begin_event);
                    out = *value;
                    return true;
                }};
    }

    // A whole number: digits only (no sign, fraction or exponent) within the
    // member's width.
    template <class U>
    bool whole_value(const Node& n, std::string_view name, U& out)
    {
        if (n.type != Node::Type::number)
            return wrong_kind(n, "a whole number", quoted(name));
        // Looks at the text because the value alone would not tell: 1e3 and 1000.0 equal 1000 but
        // are refused, as is -0.
        if (n.text.find_first_not_of("0123456789") != std::string::npos)
            return fail("expected a whole number without sign, fraction or exponent for " + quoted(name),
                        n.begin_event);
        U value{};
        // With digits only, what can still go wrong is the width: 4294967296 does not fit a 32-bit
        // unsigned type and gives result_out_of_range instead of wrapping to 0.
        auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
        if (ec != std::errc{} || end != n.text.data() + n.text.size())
            return fail("number out of range for " + quoted(name), n.begin_event);
        out = value;
        return true;
    }

    template <class U>
    Field whole(std::string_view name, U& out)
    {
        return {name, true, [this, name, &out](const Node& n) { return whole_value(n, name, out); }};
    }

    // For optional numbers, chosen by the third argument. The number goes through a local first,
    // so a refused one leaves out unchanged.
    template <class U>
    Field whole(std::string_view name, std::optional<U>& out, bool required)
    {
        return {name, required, [this, name, &out](const Node& n) {
                    if (n.type == Node::Type::null) {
                        out.reset();
                        return true;
                    }
                    U value{};
                    if (!whole_value(n, name, value))
                        return false;
                    out = value;
                    return true;
                }};
    }

    bool progress(const Node& n, double& out)
    {
        if (n.type != Node::Type::number)
            return wrong_kind(n, "a number", quoted("progress"));
        // from_chars rounds correctly, so a written value reads back exactly.
        double value = 0;
        // result_out_of_range is reported for 1e400 and for 1e-400 alike, with value left at 0.
        // The parser's own result tells them apart: a finite one is taken as the value, an
        // infinite one is refused below.
        auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
        if (ec == std::errc::result_out_of_range && std::isfinite(n.parsed_number))
            value = n.parsed_number;  // underflow: the nearest representable value, as the parser has it
        else if (ec != std::errc{} || end != n.text.data() + n.text.size())
            return fail("number out of range for \"progress\"", n.begin_event);
        out = value;
        return true;
    }

    // At most one failure is recorded in a run, since each caller stops at the first false.
    std::optional<Failure> failure_;
};

// Parses first and applies the record rules second, so a grammar error anywhere in the text wins
// over a broken rule before it. The second parse for the position is paid for only on failure. The
// caller gets a complete record or an error, never the partly filled value.
template <class T, class ReadFn>
Result<T> read_records(std::string_view text, ReadFn read)
{
    auto tree = parse_tree(text);
    if (!tree)
        return tree.error();
    RecordReader reader;
    T value{};
    if (!(reader.*read)(*tree, value)) {
        const auto& failure = *reader.failure();
        return read_error(text, failure.problem, offset_of_event(text, failure.event));
    }
    return value;
}

}  // namespace

// Counts open brackets without recursion, so the check itself cannot exhaust the stack. A depth
// equal to the limit passes: with limit 2, [[1]] gives false and [[[ gives true at its third
// bracket.
bool json_nests_deeper_than(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_text = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_text) {
            // Skips the escaped character, so that \" does not end the string. A backslash at the
            // very end only moves i past the size, which ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_text = false;
        } else if (c == '"') {
            in_text = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The condition above keeps a stray closing bracket from wrapping the unsigned depth.
            // The kinds of bracket are not matched against each other.
            --depth;
        }
    }
    return false;
}

// Needs no earlier call of json_nests_deeper_than, because the parse options already bound the
// nesting.
Result<AppSettings> read_settings_json(std::string_view text)
{
    return read_records<AppSettings>(text, &RecordReader::settings);
}

// The top-level value must be the list itself; [] reads as no tasks, and one bad task refuses the
// whole list.
Result<std::vector<DownloadTask>> read_download_list_json(std::string_view text)
{
    return read_records<std::vector<DownloadTask>>(text, &RecordReader::download_list);
}

}  // namespace mirava::models
