/*
 * Puts the platform's detached spawn behind the HelperLauncher interface, so callers hold only the
 * interface and get the spawn's Status back unchanged.
 */
#include "windows_update/helper_launcher.h"

#include "platform/detached_process.h"

namespace mirava::windows_update {

namespace {

class DetachedLauncher : public HelperLauncher {
public:
    Status launch(const std::string& program, const std::vector<std::string>& args) override
    {
        return platform::spawn_detached(program, args);
    }
};

}  // namespace

std::shared_ptr<HelperLauncher> make_detached_launcher() { return std::make_shared<DetachedLauncher>(); }

}  // namespace mirava::windows_update
