#include "media/av_permissions.h"

// macOS has its own gate in av_permissions_mac.mm.
#if !defined(__APPLE__)
void request_macos_av_permissions(std::function<void()> on_complete) {
    on_complete();
}
#endif
