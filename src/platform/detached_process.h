#pragma once
// Starting a program that is meant to outlive this process (the update
// helper, which waits for the application to end). Unlike `Child`, it is
// not entered in a ChildRegistry, gets no parent-death signal and runs in a
// session of its own.
#include <string>
#include <vector>

#include "base/result.h"

namespace mirava::platform {

// `program` is a path, or a bare name looked up on PATH. Its standard
// streams are /dev/null and it inherits no other descriptor. It is not
// waited for. The error message is the system's text ("No such file or
// directory (os error 2)").
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace mirava::platform
