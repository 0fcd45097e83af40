#include "media/camera_source.h"

#include <opencv2/videoio.hpp>

namespace {
CameraOpener& current_opener() {
    static CameraOpener opener;
    return opener;
}
} // namespace

void set_camera_opener(CameraOpener opener) {
    current_opener() = std::move(opener);
}

bool open_camera(cv::VideoCapture& capture, int index, int api_preference) {
    if (const CameraOpener& opener = current_opener()) return opener(capture, index, api_preference);
    return capture.open(index, api_preference);
}
