#pragma once

#include <functional>
#include <memory>

namespace cv {
class VideoCapture;
}

// How a camera index becomes a capture. Production opens the device with the given back-end;
// tests install an opener that returns their own capture (VideoCapture's reading calls are
// virtual), for instance a video file paced at its frame rate, since these machines have no
// camera. An opener that cannot open returns nullptr or a capture that is not opened.
using CameraOpener = std::function<std::unique_ptr<cv::VideoCapture>(int index, int api_preference)>;

// An empty opener restores the device opener. Safe while other threads open cameras.
void set_camera_opener(CameraOpener opener);
// Never nullptr: a capture that could not open reports !isOpened().
std::unique_ptr<cv::VideoCapture> open_camera(int index, int api_preference);
