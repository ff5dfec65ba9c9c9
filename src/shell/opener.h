#pragma once
// Opening addresses and files on the user's desktop. The shell checks the
// address scope before it asks; these only do the opening.
#include <functional>
#include <string>

#include "base/result.h"

namespace mirava::shell {

struct Opener {
    // Launches the default handler of an address.
    std::function<Status(const std::string& uri)> open_uri;
    // Shows a file in the file manager, selected where the desktop can.
    std::function<Status(const std::string& path)> reveal_item;
};

// GIO's default handlers, no shell involved; revealing asks the desktop's
// file-manager interface and falls back to opening the folder.
Opener desktop_opener();

}  // namespace mirava::shell
