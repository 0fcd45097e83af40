#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>

#include "support/stdout_capture.h"

class PeerSocket;
class QWidget;

namespace cv {
class VideoCapture;
}

namespace glw::test {

// A video file made by ffmpeg from a lavfi source (for instance "color=c=red:size=480x360:rate=15"),
// with extra output options such as {"-c:v", "mjpeg"}. Empty on failure.
QString make_video(const QString& path, const QString& lavfi_source, double seconds,
                   const QStringList& output_options = {});

// A video file through OpenCV's real VideoCapture. Paced, it behaves like a live camera at
// `fps`: frames are taken on a clock that starts at the open, and each grab (and so each read)
// waits for the next frame taken after the call, as a driver that hands out only fresh frames.
std::unique_ptr<cv::VideoCapture> open_file_camera(const QString& path, double paced_fps = 0);

// Cameras for this process: each index opens its file as open_file_camera does.
// `accepts` decides per back-end whether the "device" opens at all (default: every back-end).
void install_file_cameras(std::map<int, QString> files, std::function<bool(int api)> accepts = {},
                          double paced_fps = 0);
void remove_file_cameras();

// The real cameras of this machine as detection finds them, past any opener a test installed.
// Empty without cameras; tests that count on none skip where this says otherwise.
QString real_cameras();

// In a test function: skips the rest of it where real_cameras() finds one.
#define GLW_SKIP_WITH_A_REAL_CAMERA()                                                                        \
    do {                                                                                                     \
        if (const QString glw_found = glw::test::real_cameras(); !glw_found.isEmpty())                       \
            QSKIP(qPrintable("a real camera is attached (" + glw_found + "); the rest needs none"));         \
    } while (false)

// A frame as the sender encodes it (JPEG at quality 55), of one colour; progressive on request.
QByteArray jpeg_frame(int width, int height, const QColor& colour, bool progressive = false);

// Colour at the centre of what the widget (a video view) shows now.
QColor centre_of(QWidget* view);

// Reads MEDIA packets on its own thread and keeps what each carried.
class MediaReader {
public:
    struct Packet {
        QByteArray tags;  // the chunk tags in order, e.g. "AAV"
        QByteArray audio; // the audio chunks' bytes, joined
        int video_bytes = 0;
    };
    explicit MediaReader(std::shared_ptr<PeerSocket> socket);
    ~MediaReader();
    std::vector<Packet> packets();
    std::size_t count();
    bool ended();

private:
    std::shared_ptr<PeerSocket> _socket;
    std::mutex _mutex;
    std::vector<Packet> _packets;
    bool _ended = false;
    std::thread _thread;
};

} // namespace glw::test
