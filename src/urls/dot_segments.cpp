/*
 * Walks an absolute path one segment at a time with a stack of kept pieces: a double dot pops the
 * latest piece, a single dot adds nothing, anything else is pushed. The pieces are views into the
 * caller's text until join copies them out.
 */
#include "urls/dot_segments.h"

#include <vector>

#include "base/text.h"

namespace mirava::urls {
namespace {

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_iequal(segment, "%2e"); }

bool is_double_dot(std::string_view segment)
{
    return segment == ".." || ascii_iequal(segment, ".%2e") || ascii_iequal(segment, "%2e.") ||
           ascii_iequal(segment, "%2e%2e");
}

}  // namespace

std::string remove_dot_segments(std::string_view path, Separators separators)
{
    if (path.empty() || path.front() != '/')
        return std::string(path);
    const std::string_view ends = separators == Separators::slash ? "/" : "/\\";
    // Empty segments are kept as pieces too, so in "/a//.." the ".." removes the empty one and the
    // result is "/a/".
    std::vector<std::string_view> kept;
    std::string_view rest = path.substr(1);
    for (;;) {
        const auto end = rest.find_first_of(ends);
        const bool last = end == std::string_view::npos;
        const std::string_view segment = rest.substr(0, end);
        if (is_double_dot(segment)) {
            if (!kept.empty())
                kept.pop_back();
            // The empty last piece makes the joined text end in "/".
            if (last)
                kept.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        if (last)
            break;
        rest.remove_prefix(end + 1);
    }
    return "/" + join(kept, "/");
}

}  // namespace mirava::urls
