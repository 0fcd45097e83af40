#pragma once

#include <functional>

namespace cv {
class VideoCapture;
}

// How a camera index becomes an open VideoCapture. Production opens the device with the
// given back-end; tests install an opener that feeds a video file through the same
// VideoCapture, since these machines have no camera.
using CameraOpener = std::function<bool(cv::VideoCapture& capture, int index, int api_preference)>;

// An empty opener restores the device opener.
void set_camera_opener(CameraOpener opener);
bool open_camera(cv::VideoCapture& capture, int index, int api_preference);
