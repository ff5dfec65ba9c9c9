// The reader of any JSON value. Boost.JSON's event parser checks the
// grammar; its value stack builds the value. Numbers with a fraction or an
// exponent, and whole ones too large for 64 bits, are read again from their
// text: the parser's own conversion is not always the nearest double.
#include "models/json_value.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "models/json.h"
#include "models/json/text_position.h"

namespace mirava::models {
namespace {

namespace json = boost::json;
using boost::system::error_code;

class ValueBuilder {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    explicit ValueBuilder(const JsonReadWatch& watch) : watch_(watch) {}

    json::value take() { return stack_.release(); }
    bool number_out_of_range() const { return number_out_of_range_; }

    bool on_document_begin(error_code&)
    {
        stack_.reset();
        return true;
    }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&)
    {
        levels_.push_back({true, {}, {}});
        return true;
    }
    bool on_object_end(std::size_t n, error_code&)
    {
        stack_.push_object(n);
        levels_.pop_back();
        return true;
    }
    bool on_array_begin(error_code&)
    {
        levels_.push_back({false, {}, {}});
        return true;
    }
    bool on_array_end(std::size_t n, error_code&)
    {
        stack_.push_array(n);
        levels_.pop_back();
        return true;
    }

    bool on_key_part(std::string_view s, std::size_t, error_code&)
    {
        stack_.push_chars(s);
        key_ += s;
        return true;
    }
    bool on_key(std::string_view s, std::size_t, error_code&)
    {
        stack_.push_key(s);
        key_ += s;
        Level& level = levels_.back();
        if (watch_.repeated_name && !level.names.insert(key_).second)
            watch_.repeated_name(levels_.size(), key_);
        level.last_name = std::move(key_);
        key_.clear();
        return true;
    }

    bool on_string_part(std::string_view s, std::size_t, error_code&)
    {
        stack_.push_chars(s);
        return true;
    }
    bool on_string(std::string_view s, std::size_t, error_code&)
    {
        stack_.push_string(s);
        return true;
    }

    bool on_number_part(std::string_view s, error_code&)
    {
        number_ += s;
        return true;
    }
    bool on_int64(std::int64_t v, std::string_view s, error_code&)
    {
        number_ += s;
        if (v == 0 && number_.front() == '-' && watch_.negative_zero)
            watch_.negative_zero(levels_.size(), member_name());
        number_.clear();
        stack_.push_int64(v);
        return true;
    }
    bool on_uint64(std::uint64_t v, std::string_view, error_code&)
    {
        number_.clear();
        stack_.push_uint64(v);
        return true;
    }
    bool on_double(double parsed, std::string_view s, error_code& ec)
    {
        number_ += s;
        double value = 0;
        auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), value);
        if (err == std::errc::result_out_of_range) {
            // Past the largest double is refused; below the smallest reads
            // as zero of the number's sign.
            if (!(std::fabs(parsed) < 1)) {
                number_out_of_range_ = true;
                ec = json::error::exponent_overflow;
                return false;
            }
            value = number_.front() == '-' ? -0.0 : 0.0;
        }
        number_.clear();
        stack_.push_double(value);
        return true;
    }

    bool on_bool(bool b, error_code&)
    {
        stack_.push_bool(b);
        return true;
    }
    bool on_null(error_code&)
    {
        stack_.push_null();
        return true;
    }
    bool on_comment_part(std::string_view, error_code&) { return true; }
    bool on_comment(std::string_view, error_code&) { return true; }

private:
    struct Level {
        bool is_object;
        std::set<std::string, std::less<>> names;  // kept only for repeated_name
        std::string last_name;
    };

    std::string_view member_name() const
    {
        return !levels_.empty() && levels_.back().is_object ? std::string_view(levels_.back().last_name)
                                                            : std::string_view();
    }

    const JsonReadWatch& watch_;
    json::value_stack stack_;
    std::vector<Level> levels_;
    std::string key_;
    std::string number_;
    bool number_out_of_range_ = false;
};

}  // namespace

Result<boost::json::value> read_json_value(std::string_view text, const JsonReadWatch& watch)
{
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    json::parse_options options;  // no comments, no trailing commas, UTF-8 checked
    options.max_depth = MAX_JSON_NESTING;
    json::basic_parser<ValueBuilder> parser(options, watch);
    error_code ec;
    std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    // The parser leaves the white space after a number at the end unread.
    if (!ec)
        used = std::max(used, std::min(body.find_first_not_of(" \t\n\r", used), body.size()));
    const std::size_t offset = text.size() - body.size() + used;
    if (ec) {
        const std::string problem = parser.handler().number_out_of_range() ? "number out of range" : ec.message();
        return make_error("json.read", problem + json_detail::position_text(text, offset));
    }
    // A NUL byte after the value ends the text, as it always has for the
    // pages' calls, the harness's lines and the feed.
    if (used != body.size() && body[used] != '\0')
        return make_error("json.read", "unexpected text after the JSON value" + json_detail::position_text(text, offset));
    return parser.handler().take();
}

}  // namespace mirava::models
