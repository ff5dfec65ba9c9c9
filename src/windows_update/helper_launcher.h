#pragma once
// How the installer starts its helper: a program name and its arguments.
// The product's launcher starts it detached; tests hand in one that records
// the call.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace mirava::windows_update {

class HelperLauncher {
public:
    virtual ~HelperLauncher() = default;
    // Starts `program` with `args`, hidden, with its standard streams on the
    // null device, and does not wait for it; it outlives the application.
    // The error message is the system's text.
    virtual Status launch(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Runs the program detached from this process (its own session, no
// parent-death signal, in no child registry).
std::shared_ptr<HelperLauncher> make_detached_launcher();

}  // namespace mirava::windows_update
