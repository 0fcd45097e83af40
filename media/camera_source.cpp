#include "media/camera_source.h"

#include <mutex>

#include "media/camera_module.h"

namespace {

// Senders open their cameras on their own threads while a test may swap the opener.
std::mutex g_opener_lock;

CameraOpener& current_opener() {
    static CameraOpener opener;
    return opener;
}

} // namespace

void set_camera_opener(CameraOpener opener) {
    std::lock_guard guard(g_opener_lock);
    current_opener() = std::move(opener);
}

CameraOpener camera_opener() {
    std::lock_guard guard(g_opener_lock);
    return current_opener();
}

std::unique_ptr<CameraCapture> open_camera(int index, int api_preference) {
    return camera_module().open_camera(index, api_preference, camera_opener());
}
