#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media/camera_source.h"

// The camera and the recording's video writer live in a library of their own, loaded the first
// time a camera is opened or a recording starts: the video library it links maps far more than
// the rest of the program, and an idle window has no use for it. These types are all that
// crosses over, so nothing else of the program sees the video library's headers.

// Back-end preferences, as the video library numbers them (the library checks they agree).
inline constexpr int CAMERA_API_ANY = 0;
inline constexpr int CAMERA_API_V4L2 = 200;
inline constexpr int CAMERA_API_DSHOW = 700;
inline constexpr int CAMERA_API_MSMF = 1400;

// One 8-bit BGR picture, rows packed.
struct BgrFrame {
    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    int stride() const { return width * 3; }
};

// Calls throw std::exception carrying the library's own text.
class CameraCapture {
public:
    virtual ~CameraCapture() = default;
    virtual bool is_opened() = 0;
    // What a call asks of the camera; the camera may keep its own size and rate.
    virtual void configure(int width, int height, double fps, int buffered_frames) = 0;
    virtual bool grab() = 0;
    // False when no frame came; the frame's buffer is reused.
    virtual bool read(BgrFrame& frame) = 0;
    virtual void release() = 0;
};

class VideoFileWriter {
public:
    virtual ~VideoFileWriter() = default;
    virtual bool open(const std::string& path, const char fourcc[4], double fps, int width, int height) = 0;
    virtual bool is_opened() = 0;
    // The picture must have the size the file was opened with.
    virtual void write(const unsigned char* bgr, int width, int height, int stride) = 0;
    virtual void release() = 0;
};

class CameraModule {
public:
    virtual ~CameraModule() = default;
    // Never nullptr. `opener`, when set, makes the capture instead of the device.
    virtual std::unique_ptr<CameraCapture> open_camera(int index, int api_preference,
                                                       const CameraOpener& opener) = 0;
    // Never nullptr. A video file played as a camera: in a loop, each frame at the file's own
    // rate; it keeps its own size and rate whatever it is asked.
    virtual std::unique_ptr<CameraCapture> open_file(const std::string& path) = 0;
    virtual std::unique_ptr<VideoFileWriter> video_writer() = 0;
    // Keeps the video library from warning about each index that does not open.
    virtual void silence_log() = 0;
};

// The library's one exported function.
#define GLW_CAMERA_MODULE_ENTRY "glw_camera_module"
using CameraModuleEntry = CameraModule* (*)();

// Loads the library on first use (once per process). Throws GlwError
// "Camera library unavailable: {why}" when it cannot be loaded.
CameraModule& camera_module();
