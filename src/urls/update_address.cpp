/*
 * Checks an https URL and rewrites it in the form a browser gives it, or returns one fixed error
 * whatever was wrong. The text is consumed from the front: scheme, authority, path, query,
 * fragment, each cut off before it is decoded or encoded, so that delimiters are found as written.
 * The host takes the longest way: a bracketed one goes through the IPv6 reader and writer, any
 * other is percent-decoded, turned into ASCII labels and, when its last label looks like a number,
 * read as IPv4.
 */
#include "urls/update_address.h"

#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "urls/dot_segments.h"

namespace mirava::urls {

namespace {

Error invalid_url() { return make_error("update.invalid_url", "Invalid update download URL."); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return hex_digit_value(c) >= 0; }

// The percent-encode sets, as predicates over one byte of UTF-8.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// "#" is missing here because the first one has already started the fragment and a further one
// separates nothing.
bool in_fragment_set(unsigned char c)
{
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c)
{
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// With ":" and "@" encoded, the written userinfo holds no separators but its own: "a@b@host"
// becomes "a%40b@host".
bool in_userinfo_set(unsigned char c)
{
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// "%" is in none of the sets above, so escapes already in the text stay as they are and encoding a
// result again does not change it.
template <class Set>
std::string percent_encode(std::string_view text, Set in_set)
{
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c))
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

// The host is percent-decoded before this test, so a "%" still in it, for example from "%25", is
// refused and not decoded a second time.
bool is_forbidden_domain_byte(unsigned char c)
{
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%': case 0x7F:
        return true;
    default:
        return c < 0x20;
    }
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // "0x" with no digits after it passes as zero, since the loop below then has nothing to read.
    // A leading 0 selects octal, which makes "08" an error.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_ascii_hex(c))
            digit = hex_digit_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        // The cap lies just under 2^40: small enough that the next multiplication by 16 fits in 64
        // bits, and still above 2^32, the largest limit parse_ipv4 sets, so a number that was
        // capped is refused there.
        if (value > 0xFFFFFFFFull * 256)  // far beyond any part; stops overflow
            value = 0xFFFFFFFFull * 256;
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and an empty part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// Looks at the last label alone, after setting aside one trailing dot. "example.1" therefore
// counts as a number here, and parse_ipv4 then refuses it instead of letting it through as a name.
bool ends_in_a_number(std::string_view domain)
{
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain)
{
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last number fills all the bytes the earlier ones leave free, so its limit is 256 to the
    // power of 5 minus the count: 256 for four numbers, 2^32 for one.
    std::uint64_t limit = 1;
    for (std::size_t i = numbers.size(); i <= 4; ++i)
        limit *= 256;
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    // The earlier numbers take the top bytes in order. "127.1" is 1 plus 127 shifted by 24 bits,
    // which is 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// The pieces of an IPv6 literal without its brackets. Boost.URL's reader
// takes exactly the texts a browser's takes (an IPv4 tail, "::" once, no
// zone); a browser writes the result its own way, below.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input)
{
    auto parsed = boost::urls::parse_ipv6_address(input);
    if (!parsed)
        return std::nullopt;
    const auto bytes = parsed->to_bytes();
    std::array<std::uint16_t, 8> address{};
    // The bytes come in network order, so the first of each pair is the high half: 0x20 and 0x01
    // make 0x2001.
    for (std::size_t i = 0; i < address.size(); ++i)
        address[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address)
{
    // The first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        // Starting from a best length of 1 keeps a lone zero piece written as "0", and the strict
        // comparison lets the earlier of two equal runs win.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the chosen run; the first piece that is not zero ends the skipping, so
        // later zeros are written out.
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (i == best_start) {
            // After an earlier piece one colon is already there, so a single one completes the
            // "::"; at the start both are needed. 1,0,0,0,0,0,0,1 is written as "1:", ":" and "1",
            // giving "::" between the two ones.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7)
            out += ':';
    }
    return out + "]";
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A punycode label ("xn--", lower-cased) that decodes to a label whose
// ToASCII gives it back: "xn--a" decodes to nothing, and a decoded
// character that no label may hold fails the way back.
bool is_valid_a_label(const std::string& label)
{
    char* decoded = nullptr;
    const int status = idn2_to_unicode_8z8z(label.c_str(), &decoded, 0);
    // Takes the buffer before the status is examined, so that it is freed on each way out; a null
    // pointer is simply not freed.
    std::unique_ptr<char, decltype(&idn2_free)> unicode(decoded, &idn2_free);
    if (status != IDN2_OK || !unicode || !*unicode)
        return false;
    char* encoded = nullptr;
    const int back = idn2_to_ascii_8z(unicode.get(), &encoded, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, decltype(&idn2_free)> ascii(encoded, &idn2_free);
    // The comparison is byte for byte, so the label must come in already lower-cased, as
    // domain_to_ascii does it.
    return back == IDN2_OK && ascii && label == ascii.get();
}

// A domain in its ASCII form, as browsers write it: each label with a
// character beyond ASCII goes through UTS #46 ToASCII (nontransitional, with
// the bidi and joiner checks, without the STD3 rules), so "Bücher.de" is
// "xn--bcher-kva.de" and full-width letters and digits become ASCII. A
// label that is ASCII already is only lower-cased: the hyphen and length
// rules of DNS, which addresses do not follow, never refuse it.
// An ASCII label in punycode form ("xn--") must be one that decodes.
std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    std::string out;
    bool first = true;
    for (auto label : split(domain, '.')) {
        if (!first)
            out += '.';
        first = false;
        if (is_ascii(label)) {
            const std::string lower = ascii_lower(label);
            if (lower.starts_with("xn--") && !is_valid_a_label(lower))
                return std::nullopt;
            out += lower;
            continue;
        }
        const std::string text(label);  // no NUL inside: refused before
        char* ascii = nullptr;
        int status = idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NONTRANSITIONAL);
        if (status != IDN2_OK) {
            // The buffer is released by hand on both ways out, here and after its text has been
            // appended.
            idn2_free(ascii);
            return std::nullopt;
        }
        out += ascii;
        idn2_free(ascii);
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input)
{
    if (!input.empty() && input.front() == '[') {
        // This also catches a lone "[", whose last character is the bracket itself, so the length
        // minus 2 below cannot wrap around.
        if (input.back() != ']')
            return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        return serialize_ipv6(*address);
    }
    // Decoding comes before the test, so an escaped delimiter such as "%2F" is refused like a
    // plain one.
    const std::string decoded = percent_decode_lenient(input);
    for (char c : decoded)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return std::nullopt;
    auto domain = domain_to_ascii(decoded);
    if (!domain || domain->empty())
        return std::nullopt;
    // The mapping may have made a forbidden character (a full-width "<").
    for (char c : *domain)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return std::nullopt;
    // Tested on the mapped name, so full-width digits are read as IPv4 too. The IPv4 result is
    // final: when parsing fails there is no return to treating the text as a domain.
    if (ends_in_a_number(*domain))
        return parse_ipv4(*domain);
    return domain;
}

}  // namespace

Result<std::string> validate_update_address(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    // Tabs and line breaks are dropped wherever they stand, even within the scheme. The views
    // taken below point into this string, so it must stay unchanged from here on.
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    if (input.empty() || !is_ascii_alpha(input[0]))
        return invalid_url();
    std::size_t colon = 0;
    while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                    input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
        ++colon;
    if (colon >= input.size() || input[colon] != ':')
        return invalid_url();
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i)
        scheme += ascii_lower(input[i]);
    if (scheme != "https")
        return invalid_url();

    // A special scheme takes any run of slashes and backslashes before the
    // authority.
    std::string_view rest(input);
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);

    auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string userinfo;
    // The last "@" separates userinfo from host, while the first ":" before it separates user from
    // password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto separator = credentials.find(':');
        std::string user = percent_encode(credentials.substr(0, separator), in_userinfo_set);
        std::string password = separator == std::string_view::npos
                                   ? std::string()
                                   : percent_encode(credentials.substr(separator + 1), in_userinfo_set);
        // Empty credentials vanish together with their "@", and an empty password loses its colon:
        // "u:@host" becomes "u@host".
        if (!user.empty() || !password.empty())
            userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    }

    // host[:port]; a colon inside brackets belongs to an IPv6 address.
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    bool in_brackets = false;
    // The first colon outside brackets ends the host. Any further colon lands in the port text,
    // where the digit check refuses it.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            in_brackets = true;
        else if (authority[i] == ']')
            in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            has_port = true;
            break;
        }
    }
    if (host_text.empty())
        return invalid_url();
    auto host = parse_host(host_text);
    if (!host)
        return invalid_url();
    std::string port;
    // A colon with nothing after it counts as no port.
    if (has_port && !port_text.empty()) {
        std::uint32_t value = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c))
                return invalid_url();
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after each digit keeps the value from overflowing however long the text is.
            // Leading zeros do no harm: "00443" is 443 and is dropped as the default port.
            if (value > 65535)
                return invalid_url();
        }
        if (value != 443)
            port = ":" + std::to_string(value);
    }

    // The path starts after the authority's slash; an address that has
    // none gets the path "/".
    auto path_end = rest.find_first_of("?#");
    std::string_view path_text = rest.substr(0, path_end);
    // A path that is not empty begins with the slash or backslash that ended the authority. It is
    // removed because a "/" is put in front below, so "\a\b" comes out as "/a/b".
    if (!path_text.empty())
        path_text.remove_prefix(1);
    // Dot segments are found as written, before the rest is encoded.
    std::string path = percent_encode(remove_dot_segments("/" + std::string(path_text), Separators::slash_and_backslash),
                                      in_path_set);
    rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);

    std::string query_and_fragment;
    if (!rest.empty() && rest.front() == '?') {
        // A "?" alone is kept with an empty query. The length is the hash position minus 1 because
        // the copy starts after the "?": in "?a=1#f" the hash is at 4 and three characters are
        // taken.
        auto hash = rest.find('#');
        query_and_fragment = "?" + percent_encode(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos
                                                                                                   : hash - 1),
                                                  in_special_query_set);
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#')
        query_and_fragment += "#" + percent_encode(rest.substr(1), in_fragment_set);

    return "https://" + userinfo + *host + port + path + query_and_fragment;
}

std::string_view last_path_segment(std::string_view normalized_url)
{
    auto end = normalized_url.find_first_of("?#");
    auto without_query = normalized_url.substr(0, end);
    auto slash = without_query.rfind('/');
    return slash == std::string_view::npos ? without_query : without_query.substr(slash + 1);
}

}  // namespace mirava::urls
