#pragma once

#include <functional>

// Lets macOS ask for camera and microphone access before the devices are probed. Calls
// on_complete exactly once: at once off macOS (and when nothing needs asking), otherwise on
// the GUI thread after the user has answered. The answer itself does not matter.
void request_macos_av_permissions(std::function<void()> on_complete);
