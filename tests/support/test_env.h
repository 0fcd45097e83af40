#pragma once

#include <QString>

namespace glw::test {

// Gives this test process its own HOME and XDG directories (removed at exit), the offscreen
// platform and no session bus. Runs before the application object exists.
void isolate_environment();

// A TCP port on 127.0.0.1 that was free a moment ago; the kernel hands out a different one
// to each caller, so parallel tests do not collide.
int free_port();

// Directory of the build tree and of the sources, from CTest's environment.
QString build_dir();
QString source_dir();

// Whether the private sound server of the test scripts is reachable.
bool sound_server_available();

} // namespace glw::test
