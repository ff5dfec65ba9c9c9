/*
 * Turns the compile-time version constants into the texts sent out: the user agent, and the update
 * context, first filled as a struct and then written as JSON.
 */
#include "windows_update/version.h"

#include <fmt/format.h>

#include "models/json.h"

namespace mirava::windows_update {

// 0.1.5 gives 0 * 1000000 + 1 * 1000 + 5 = 1005; a version text with another code stops the build
// until this number is changed with it.
static_assert(VERSION_CODE == 1005);

std::string update_user_agent() { return fmt::format("Mirava/{} ({}) Windows", CURRENT_VERSION, VERSION_CODE); }

UpdateContext build_update_context(std::string_view feed_url)
{
    return UpdateContext{"linux", std::string(CURRENT_VERSION), VERSION_CODE, std::string(feed_url), true};
}

std::string write_update_context_json(const UpdateContext& context)
{
    return fmt::format(R"({{"platform":{},"versionName":{},"versionCode":{},"feedUrl":{},"portableUpdaterAvailable":{}}})",
                       models::json_quote(context.platform), models::json_quote(context.version_name),
                       context.version_code, models::json_quote(context.feed_url),
                       context.portable_updater_available ? "true" : "false");
}

}  // namespace mirava::windows_update
