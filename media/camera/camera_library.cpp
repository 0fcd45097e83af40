// The camera library: everything of the program that touches the video library. Loaded at run
// time by camera_module(), so it links nothing of the program's own and throws only the video
// library's or the standard library's exceptions.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include "media/camera_module.h"

#if defined(_WIN32)
#define GLW_CAMERA_EXPORT extern "C" __declspec(dllexport)
#else
#define GLW_CAMERA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static_assert(CAMERA_API_ANY == cv::CAP_ANY && CAMERA_API_V4L2 == cv::CAP_V4L2 &&
              CAMERA_API_DSHOW == cv::CAP_DSHOW && CAMERA_API_MSMF == cv::CAP_MSMF);

namespace {

void copy_bgr(const cv::Mat& mat, BgrFrame& frame) {
    if (mat.type() != CV_8UC3) throw std::runtime_error("the camera's frame is not 8-bit BGR");
    frame.width = mat.cols;
    frame.height = mat.rows;
    const std::size_t row = std::size_t(mat.cols) * 3;
    frame.pixels.resize(row * std::size_t(mat.rows));
    for (int y = 0; y < mat.rows; ++y)
        std::memcpy(frame.pixels.data() + row * std::size_t(y), mat.ptr(y), row);
}

class OpenCvCapture final : public CameraCapture {
public:
    explicit OpenCvCapture(std::unique_ptr<cv::VideoCapture> capture)
        : _capture(std::move(capture)) {}

    bool is_opened() override { return _capture->isOpened(); }

    void configure(int width, int height, double fps, int buffered_frames) override {
        _capture->set(cv::CAP_PROP_FRAME_WIDTH, width);
        _capture->set(cv::CAP_PROP_FRAME_HEIGHT, height);
        _capture->set(cv::CAP_PROP_FPS, fps);
        _capture->set(cv::CAP_PROP_BUFFERSIZE, buffered_frames);
    }

    bool grab() override { return _capture->grab(); }

    bool read(BgrFrame& frame) override {
        if (!_capture->read(_mat) || _mat.empty()) return false;
        copy_bgr(_mat, frame);
        return true;
    }

    void release() override { _capture->release(); }

private:
    std::unique_ptr<cv::VideoCapture> _capture;
    cv::Mat _mat;
};

// A video file as a live camera: a frame is handed out when the file's rate says it is due,
// so the reader waits as it would for a camera, and the file starts again at its end.
class FileCapture final : public CameraCapture {
public:
    explicit FileCapture(std::string path)
        : _path(std::move(path)) {
        if (_path.empty() || !_capture.open(_path, cv::CAP_FFMPEG)) return;
        const double fps = _capture.get(cv::CAP_PROP_FPS);
        // A rate the file does not state, or states absurdly, is taken as the call's.
        _period = std::chrono::duration<double>(1.0 / (fps >= MIN_FPS && fps <= MAX_FPS ? fps : DEFAULT_FPS));
    }

    bool is_opened() override { return _capture.isOpened(); }
    void configure(int, int, double, int) override {}
    bool grab() override { return _next(); }

    bool read(BgrFrame& frame) override {
        if (!_next()) return false;
        copy_bgr(_mat, frame);
        return true;
    }

    void release() override { _capture.release(); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr double MIN_FPS = 1.0, MAX_FPS = 120.0, DEFAULT_FPS = 15.0;

    bool _next() {
        if (!_capture.isOpened()) return false;
        _wait_turn();
        if (_capture.read(_mat) && !_mat.empty()) return true;
        // The end of the file: from the start again, by seeking, else by opening it anew.
        _capture.set(cv::CAP_PROP_POS_FRAMES, 0);
        if (_capture.read(_mat) && !_mat.empty()) return true;
        if (!_capture.open(_path, cv::CAP_FFMPEG)) return false;
        return _capture.read(_mat) && !_mat.empty();
    }

    // Frame n is due n periods after the first. A reader that fell behind (a paused call)
    // starts a new count rather than racing through the frames it missed.
    void _wait_turn() {
        const Clock::time_point now = Clock::now();
        if (_frames == 0 || now > _due + std::chrono::duration_cast<Clock::duration>(_period)) {
            _due = now;
        } else {
            std::this_thread::sleep_until(_due);
        }
        _due += std::chrono::duration_cast<Clock::duration>(_period);
        ++_frames;
    }

    const std::string _path;
    cv::VideoCapture _capture;
    cv::Mat _mat;
    std::chrono::duration<double> _period{1.0 / DEFAULT_FPS};
    Clock::time_point _due;
    std::uint64_t _frames = 0;
};

class OpenCvWriter final : public VideoFileWriter {
public:
    bool open(const std::string& path, const char fourcc[4], double fps, int width, int height) override {
        _writer.open(path, cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), fps,
                     cv::Size(width, height), true);
        return _writer.isOpened();
    }

    bool is_opened() override { return _writer.isOpened(); }

    void write(const unsigned char* bgr, int width, int height, int stride) override {
        _writer.write(cv::Mat(height, width, CV_8UC3, const_cast<unsigned char*>(bgr), std::size_t(stride)));
    }

    void release() override { _writer.release(); }

private:
    cv::VideoWriter _writer;
};

class OpenCvModule final : public CameraModule {
public:
    std::unique_ptr<CameraCapture> open_camera(int index, int api_preference,
                                               const CameraOpener& opener) override {
        std::unique_ptr<cv::VideoCapture> capture;
        if (opener) {
            capture = opener(index, api_preference);
        } else {
            capture = std::make_unique<cv::VideoCapture>();
            capture->open(index, api_preference);
        }
        if (!capture) capture = std::make_unique<cv::VideoCapture>();
        return std::make_unique<OpenCvCapture>(std::move(capture));
    }

    std::unique_ptr<CameraCapture> open_file(const std::string& path) override {
        return std::make_unique<FileCapture>(path);
    }

    std::unique_ptr<VideoFileWriter> video_writer() override { return std::make_unique<OpenCvWriter>(); }

    void silence_log() override { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); }
};

} // namespace

GLW_CAMERA_EXPORT CameraModule* glw_camera_module() {
    static OpenCvModule module;
    // Frames touch the video library only here, at camera rate: its worker pool (one thread a
    // core) would wake for every conversion a capture makes and cost more than the conversion.
    static std::once_flag single_threaded;
    std::call_once(single_threaded, [] { cv::setNumThreads(1); });
    return &module;
}
