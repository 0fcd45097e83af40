/*
 * Stands video files in for cameras, makes still and moving test pictures, and collects the media
 * a peer receives. The installed opener maps a camera index to a file and hands out a fresh
 * capture per call, paced or not, until it is removed or replaced. MediaReader is separate: its
 * thread gathers packets from a socket, and a mutex guards what tests read meanwhile.
 */
#include "support/media_fixture.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QWidget>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "net/packet.h"
#include "net/peer_socket.h"

namespace glw::test {

QString make_video(const QString& path, const QString& lavfi_source, double seconds,
                   const QStringList& output_options) {
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                       lavfi_source, "-t", QString::number(seconds)} +
                               output_options + QStringList{"-y", path});
    // The wait also fails when ffmpeg could not be started or has not finished within two minutes.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", ffmpeg.readAll().constData());
        return {};
    }
    return path;
}

namespace {

class PacedCapture : public cv::VideoCapture {
public:
    PacedCapture(const QString& path, double fps)
        : cv::VideoCapture(path.toStdString(), cv::CAP_FFMPEG)
        , _period(1.0 / fps) {}

    // read() is grab() and retrieve(), so pacing the grab paces both.
    bool grab() override {
        const double since = std::chrono::duration<double>(Clock::now() - _opened).count();
        // The next tick strictly after now: at 10 fps a call 0.234 s after the open waits until
        // 0.3 s. A late reader misses ticks but not file frames, as each grab takes the file's
        // next one.
        const double next = (std::floor(since / _period) + 1) * _period;
        std::this_thread::sleep_until(
            _opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next)));
        return cv::VideoCapture::grab();
    }

private:
    using Clock = std::chrono::steady_clock;
    // Set after the base class has opened the file, so the time that took does not count.
    const Clock::time_point _opened = Clock::now();
    const double _period;
};

} // namespace

std::unique_ptr<cv::VideoCapture> open_file_camera(const QString& path, double paced_fps) {
    if (paced_fps > 0) return std::make_unique<PacedCapture>(path, paced_fps);
    return std::make_unique<cv::VideoCapture>(path.toStdString(), cv::CAP_FFMPEG);
}

void install_file_cameras(std::map<int, QString> files, std::function<bool(int api)> accepts,
                          double paced_fps) {
    set_camera_opener([files = std::move(files), accepts = std::move(accepts),
                       paced_fps](int index, int api) -> std::unique_ptr<cv::VideoCapture> {
        const auto it = files.find(index);
        // An empty accepts must be tested before the call, since calling an empty std::function
        // throws.
        if (it == files.end() || (accepts && !accepts(api))) return nullptr;
        return open_file_camera(it->second, paced_fps);
    });
}

void remove_file_cameras() {
    set_camera_opener({});
}

QString real_cameras() {
    // Detection itself, with no test opener standing in for the devices meanwhile.
    const CameraOpener installed = camera_opener();
    set_camera_opener({});
    HardwareManager hw(true);
    hw.detect_cameras();
    set_camera_opener(installed);
    // The first list entry is left out, so a list with nothing more gives an empty string, which
    // means no camera.
    return hw.cameras.mid(1).join("; ");
}

QByteArray jpeg_frame(int width, int height, const QColor& colour, bool progressive) {
    // OpenCV takes the channels as blue, green, red: pure red becomes Scalar(0, 0, 255).
    const cv::Mat frame(height, width, CV_8UC3, cv::Scalar(colour.blue(), colour.green(), colour.red()));
    std::vector<unsigned char> out;
    cv::imencode(".jpg", frame, out,
                 {cv::IMWRITE_JPEG_QUALITY, 55, cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

QColor centre_of(QWidget* view) {
    const QImage shot = view->grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

MediaReader::MediaReader(std::shared_ptr<PeerSocket> socket)
    : _socket(std::move(socket)) {
    _thread = std::thread([this] {
        try {
            for (;;) {
                auto [type, payload] = _socket->receive_data();
                if (type != DataPacketType::MEDIA) continue;
                // Built without the lock, which is then held just for the append, so parsing does
                // not block the tests.
                Packet packet;
                walk_media_payload(payload, [&](char tag, QByteArrayView data) {
                    packet.tags.append(tag);
                    if (tag == AUDIO_TAG) packet.audio.append(data);
                    if (tag == VIDEO_TAG) packet.video_bytes += int(data.size());
                });
                std::lock_guard guard(_mutex);
                _packets.push_back(std::move(packet));
            }
        } catch (const std::exception&) {
        }
        std::lock_guard guard(_mutex);
        // Set after the last append, so once ended() is true packets() is complete.
        _ended = true;
    });
}

MediaReader::~MediaReader() {
    // Comes before the join: the thread may be blocked in receive_data(), and a join without
    // waking it could wait forever.
    _socket->shutdown();
    _thread.join();
}

std::vector<MediaReader::Packet> MediaReader::packets() {
    std::lock_guard guard(_mutex);
    // A copy, so the caller can walk it while the thread appends more.
    return _packets;
}

std::size_t MediaReader::count() {
    std::lock_guard guard(_mutex);
    return _packets.size();
}

bool MediaReader::ended() {
    std::lock_guard guard(_mutex);
    return _ended;
}

} // namespace glw::test
