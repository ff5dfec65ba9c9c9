#pragma once
// Start-up of the whole application: the configuration built on its own
// thread, the runtime, the shell with the command table and a setup that
// starts the Application, the event loop, and the application's shutdown.
// Fatal stops end the process with exit code 101.

namespace mirava::shell {

// Returns the process's exit code once the last window has closed.
int run(int argc, char** argv);

}  // namespace mirava::shell
