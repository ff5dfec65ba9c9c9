#pragma once
#include <functional>
#include <string>

namespace mirava::platform {

// A random version-4 UUID, hyphenated lower case (36 characters).
std::string new_uuid_v4();
// The same without hyphens (32 lower-case hexadecimal digits).
std::string new_uuid_v4_simple();

// Where session code takes the ids it hands out (event subscriptions,
// announcements): the program's makes new_uuid_v4(), a test's whatever it
// wants to see on the wire.
using IdSource = std::function<std::string()>;
IdSource random_uuids();

}  // namespace mirava::platform
