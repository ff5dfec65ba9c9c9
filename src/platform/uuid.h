#pragma once
#include <string>

namespace mirava::platform {

// A random version-4 UUID, hyphenated lower case (36 characters).
std::string new_uuid_v4();
// The same without hyphens (32 lower-case hexadecimal digits).
std::string new_uuid_v4_simple();

}  // namespace mirava::platform
