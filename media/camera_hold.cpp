#include "media/camera_hold.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

constexpr auto CAMERA_WAIT_STEP = std::chrono::milliseconds(50);

// A set under a lock, not a mutex held, since the giving back may happen on another thread.
// Never destroyed: a sender still ending as the process exits may give its camera back after
// the program's statics are gone.
std::mutex& g_cameras_lock = *new std::mutex;
std::condition_variable& g_camera_given_back = *new std::condition_variable;
std::set<int>& g_cameras_held = *new std::set<int>; // guarded by g_cameras_lock

} // namespace

bool take_camera(int index, const std::atomic<bool>& running) {
    std::unique_lock guard(g_cameras_lock);
    while (g_cameras_held.count(index)) {
        if (!running) return false;
        g_camera_given_back.wait_for(guard, CAMERA_WAIT_STEP);
    }
    g_cameras_held.insert(index);
    return true;
}

void give_back_camera(int index) {
    {
        std::lock_guard guard(g_cameras_lock);
        g_cameras_held.erase(index);
    }
    g_camera_given_back.notify_all();
}

bool camera_taken(int index) {
    std::lock_guard guard(g_cameras_lock);
    return g_cameras_held.count(index) > 0;
}
