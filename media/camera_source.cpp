#include "media/camera_source.h"

#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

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

std::unique_ptr<cv::VideoCapture> open_camera(int index, int api_preference) {
    // Frames touch OpenCV only here, at camera rate: its worker pool (one thread a core) would
    // wake for every conversion a capture makes and cost more than the conversion.
    static std::once_flag single_threaded;
    std::call_once(single_threaded, [] { cv::setNumThreads(1); });
    CameraOpener opener;
    {
        std::lock_guard guard(g_opener_lock);
        opener = current_opener();
    }
    std::unique_ptr<cv::VideoCapture> capture;
    if (opener) {
        capture = opener(index, api_preference);
    } else {
        capture = std::make_unique<cv::VideoCapture>();
        capture->open(index, api_preference);
    }
    return capture ? std::move(capture) : std::make_unique<cv::VideoCapture>();
}
