#pragma once
// The URL cases the core's tests share with the pages' tests, from
// tests/fixtures/url_cases.json: one group of [input, expected, why?].
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::testing {

struct UrlCase {
    std::string input;
    boost::json::value expected;
    std::string why;  // empty when the case explains itself
};

// Fails the calling test when the file or the group cannot be read.
inline std::vector<UrlCase> url_cases(std::string_view group)
{
    std::ifstream file(MIRAVA_SOURCE_DIR "/tests/fixtures/url_cases.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    boost::system::error_code ec;
    const auto document = boost::json::parse(text.str(), ec);
    const auto* groups = ec ? nullptr : document.if_object();
    const auto* found = groups ? groups->if_contains(group) : nullptr;
    const auto* cases = found ? found->if_array() : nullptr;
    if (!cases || cases->empty()) {
        ADD_FAILURE() << "no URL cases \"" << group << "\" in tests/fixtures/url_cases.json";
        return {};
    }
    std::vector<UrlCase> out;
    for (const auto& item : *cases) {
        const auto* row = item.if_array();
        const bool well_formed = row && (row->size() == 2 || row->size() == 3) && (*row)[0].is_string() &&
                                 (row->size() == 2 || (*row)[2].is_string());
        if (!well_formed) {
            ADD_FAILURE() << "a malformed case in group " << group << ": " << boost::json::serialize(item);
            continue;
        }
        out.push_back({std::string((*row)[0].get_string()), (*row)[1],
                       row->size() == 3 ? std::string((*row)[2].get_string()) : std::string()});
    }
    return out;
}

}  // namespace mirava::testing
