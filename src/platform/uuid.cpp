#include "platform/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace mirava::platform {

std::string new_uuid_v4()
{
    // The generator is not thread-safe; one per thread, seeded from the OS.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string new_uuid_v4_simple()
{
    auto text = new_uuid_v4();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

IdSource random_uuids() { return &new_uuid_v4; }

}  // namespace mirava::platform
