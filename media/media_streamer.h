#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QThread>

class HardwareManager;
class PaStreamHandle;
class PeerSocket;

namespace cv {
class Mat;
class VideoCapture;
} // namespace cv

// The sender of one call: each pass sends the microphone audio that is waiting and one camera
// frame as one MEDIA packet. The GUI thread steers it only through the three flags.
class MediaStreamer : public QThread {
    Q_OBJECT

public:
    // Opens the selected camera and finds the selected microphone, on the calling (GUI) thread.
    MediaStreamer(std::shared_ptr<PeerSocket> peer_socket, HardwareManager* hw_manager,
                  QObject* parent = nullptr);
    ~MediaStreamer() override;

    // GUI thread. Returns once the thread has ended and the camera is released.
    void stop_stream();

    std::shared_ptr<PeerSocket> peer_socket;
    HardwareManager* hw_manager;
    // Raised at construction rather than by the loop, so a stop before the loop begins holds.
    std::atomic<bool> running{true};
    std::atomic<bool> is_muted{false};
    std::atomic<bool> video_enabled{true};
    std::unique_ptr<cv::VideoCapture> camera_cap;
    std::optional<int> audio_device_idx;

    // Always-on counters for continuity measurements and tests.
    std::atomic<std::uint64_t> blocks_captured{0}; // audio blocks read and sent on
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> packets_sent{0};

    // How long stop_stream lets a pass finish before it shuts the connection down.
    static constexpr unsigned long STOP_GRACE_MS = 1500;

protected:
    void run() override;

private:
    void _init_hardware();
    void _open_camera();
    void _find_microphone();
    PaStreamHandle _open_audio_input();
    void _append_waiting_audio(void* stream, QByteArray& payload);
    void _discard_waiting_audio(void* stream);
    void _append_frame(QByteArray& payload);

    std::vector<float> _block;
    std::unique_ptr<cv::Mat> _frame;
    std::vector<unsigned char> _jpeg;
};
