#pragma once

#include <atomic>

// One user at a time per camera in the process (a call's sender, the self-view's preview): a
// webcam refuses a second open, so the next user waits until the last one has released it.
// A camera is taken on the opening thread and may be given back on another.

// Waits until the camera at `index` is free and takes it; false when `running` went down while
// it waited.
bool take_camera(int index, const std::atomic<bool>& running);
void give_back_camera(int index);
// Whether some user holds the camera at `index` now.
bool camera_taken(int index);
