#include "media/camera_source.h"

#include <mutex>

#include "media/camera_module.h"
#include "media/device_rules.h"

namespace {

// Senders open their cameras on their own threads while a test may swap the opener.
std::mutex g_opener_lock;

CameraOpener& current_opener() {
    static CameraOpener opener;
    return opener;
}

// Set at start-up, read by detection and by senders on their threads.
std::mutex g_file_lock;
std::string g_camera_file; // guarded by g_file_lock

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
    if (index == FILE_CAMERA_INDEX) return camera_module().open_file(camera_file());
    return camera_module().open_camera(index, api_preference, camera_opener());
}

void set_camera_file(std::string path) {
    std::lock_guard guard(g_file_lock);
    g_camera_file = std::move(path);
}

std::string camera_file() {
    std::lock_guard guard(g_file_lock);
    return g_camera_file;
}
