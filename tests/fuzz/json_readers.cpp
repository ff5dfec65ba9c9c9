// The strict readers of settings.json and downloads.json on any file
// content; what they accept must come back unchanged through the writers.
#include <string>

#include "fuzz_support.h"
#include "models/json.h"

namespace {

using mirava::fuzz::check;

// Shared by both readers, so a refusal of either kind of file has to carry the same code and a
// position in its message.
void check_error(const mirava::Error& error)
{
    check(error.code == "json.read", "a read fails with json.read");
    check(error.message.find(" at line ") != std::string::npos, "a read error names its place");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = mirava::fuzz::bytes_of(data, size);

    if (const auto settings = mirava::models::read_settings_json(text)) {
        const auto again = mirava::models::read_settings_json(mirava::models::write_settings_json(*settings));
        // Values are compared, not text, so input spaced or ordered unlike the writer's output
        // still passes; testing again first keeps a failed second read from being dereferenced.
        check(again && *again == *settings, "settings read back as written");
    } else {
        check_error(settings.error());
    }

    // Runs whatever the settings reader decided, so each input exercises both readers.
    if (const auto tasks = mirava::models::read_download_list_json(text)) {
        const auto again = mirava::models::read_download_list_json(mirava::models::write_download_list_json(*tasks));
        check(again && *again == *tasks, "a download list reads back as written");
    } else {
        check_error(tasks.error());
    }
    return 0;
}
