#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cv {
class VideoCapture;
}
class CameraCapture;

// How a camera index becomes a capture. Production opens the device with the given back-end;
// tests install an opener that returns their own capture (VideoCapture's reading calls are
// virtual), for instance a video file paced at its frame rate, since these machines have no
// camera. An opener that cannot open returns nullptr or a capture that is not opened.
// An installed opener stands in for the devices everywhere, the start-up probe included.
using CameraOpener = std::function<std::unique_ptr<cv::VideoCapture>(int index, int api_preference)>;

// An empty opener restores the device opener. Safe while other threads open cameras.
void set_camera_opener(CameraOpener opener);
// The opener installed now, or an empty one.
CameraOpener camera_opener();
// Never nullptr: a capture that could not open reports !is_opened(). Loads the camera library
// on first use; throws GlwError when it cannot be loaded.
std::unique_ptr<CameraCapture> open_camera(int index, int api_preference);

// A video file offered as one more camera, for trying the program without one: listed as
// "File: {name}" and opened for FILE_CAMERA_INDEX (device_rules.h), played in a loop at its
// own rate. Installed openers do not stand in for it. The path is in the file system's own
// encoding; an empty one offers none. Safe while other threads open cameras.
void set_camera_file(std::string path);
std::string camera_file();
