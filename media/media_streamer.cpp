#include "media/media_streamer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <portaudio.h>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_system.h"
#include "media/camera_source.h"
#include "media/device_rules.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "net/peer_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int JPEG_QUALITY = 55;
constexpr int WARM_UP_GRABS = 5;
constexpr unsigned long FAILED_PASS_SLEEP_MS = 100;
constexpr auto CAMERA_WAIT_STEP = std::chrono::milliseconds(50);
// Room for a couple of blocks to wait behind a slow pass. Much more makes the sound server
// deliver in large fragments, and each pass then waits for a whole fragment.
constexpr double INPUT_LATENCY_S = 0.1;

struct Backend {
    int api;
    const char* name;
};

std::vector<Backend> camera_backends() {
#if defined(_WIN32)
    return {{cv::CAP_MSMF, "MSMF"}, {cv::CAP_ANY, "ANY"}, {cv::CAP_DSHOW, "DSHOW"}};
#elif defined(__linux__)
    return {{cv::CAP_V4L2, "V4L2"}, {cv::CAP_ANY, "ANY"}};
#else
    return {{cv::CAP_ANY, "ANY"}};
#endif
}

// One sender at a time per camera in the process: a webcam refuses a second open, so the next
// call's sender waits until the last one has released it. A camera is taken on the opening
// thread and given back on the sender thread, hence a set under a lock, not a mutex held.
std::mutex g_cameras_lock;
std::condition_variable g_camera_given_back;
std::set<int> g_cameras_held; // guarded by g_cameras_lock

// False when the sender was stopped while it waited.
bool take_camera(int index, const std::atomic<bool>& running) {
    std::unique_lock guard(g_cameras_lock);
    while (g_cameras_held.count(index)) {
        if (!running) return false;
        g_camera_given_back.wait_for(guard, CAMERA_WAIT_STEP);
    }
    g_cameras_held.insert(index);
    return true;
}

void give_back_camera(int index) {
    {
        std::lock_guard guard(g_cameras_lock);
        g_cameras_held.erase(index);
    }
    g_camera_given_back.notify_all();
}

void release_quietly(cv::VideoCapture& cap) {
    try {
        cap.release();
    } catch (...) {
    }
}

} // namespace

MediaStreamer::MediaStreamer(std::shared_ptr<PeerSocket> peer_socket, HardwareManager* hw_manager,
                             QObject* parent)
    : QThread(parent)
    , peer_socket(std::move(peer_socket))
    , hw_manager(hw_manager)
    , selected_camera(hw_manager->selected_camera)
    , selected_mic(hw_manager->selected_mic)
    , _block(FRAMES_PER_CHUNK)
    , _frame(std::make_unique<cv::Mat>()) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// Reached only once the thread has finished (or never started), and run() releases what it opened.
MediaStreamer::~MediaStreamer() = default;

// On a helper thread of run(), so audio flows while a slow camera opens.
void MediaStreamer::_open_camera() {
    if (selected_camera == NO_CAMERA) return;
    try {
        const std::optional<int> index = camera_index(selected_camera);
        if (!index) return;
        if (!take_camera(*index, running)) return;
        std::unique_ptr<cv::VideoCapture> cap;
        try {
            cap = _try_backends(*index);
        } catch (...) {
            give_back_camera(*index);
            throw;
        }
        if (!cap) {
            give_back_camera(*index);
            return;
        }
        camera_cap = std::move(cap);
        _held_camera = *index;
        camera_ready = true;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Camera init error: %1").arg(error_message(e)));
    }
}

// The first back-end that opens the camera and gives a frame, or nullptr.
std::unique_ptr<cv::VideoCapture> MediaStreamer::_try_backends(int index) {
    for (const Backend& backend : camera_backends()) {
        // A stop during the open ends it at the next back-end.
        if (!running) return nullptr;
        std::unique_ptr<cv::VideoCapture> cap;
        try {
            cap = open_camera(index, backend.api);
            if (!cap->isOpened()) {
                release_quietly(*cap);
                log_line(QStringLiteral("Camera backend %1: isOpened=False, skipping").arg(backend.name));
                continue;
            }
            cap->set(cv::CAP_PROP_FRAME_WIDTH, 480);
            cap->set(cv::CAP_PROP_FRAME_HEIGHT, 360);
            cap->set(cv::CAP_PROP_FPS, 15);
            cap->set(cv::CAP_PROP_BUFFERSIZE, 1);
            for (int i = 0; i < WARM_UP_GRABS; ++i)
                cap->grab();
            cv::Mat frame;
            if (!cap->read(frame) || frame.empty()) {
                release_quietly(*cap);
                log_line(QStringLiteral("Camera backend %1: read() returned no frame, skipping")
                             .arg(backend.name));
                continue;
            }
            log_line(QStringLiteral("✓ Camera: %1x%2 @ 15 fps (%3)")
                         .arg(frame.cols)
                         .arg(frame.rows)
                         .arg(backend.name));
            return cap;
        } catch (const std::exception& e) {
            log_line(QStringLiteral("Camera backend %1 error: %2").arg(backend.name, error_message(e)));
            if (cap) release_quietly(*cap);
        }
    }
    log_line(QStringLiteral("✗ Camera: no backend produced a valid frame"));
    return nullptr;
}

void MediaStreamer::_release_camera() {
    camera_ready = false;
    if (camera_cap) {
        release_quietly(*camera_cap);
        camera_cap.reset();
    }
    if (_held_camera) give_back_camera(*std::exchange(_held_camera, std::nullopt));
}

void MediaStreamer::_find_microphone() {
    if (selected_mic == NO_MICROPHONE) return;
    try {
        ensure_audio_system();
        const std::optional<int> found = find_input_device(selected_mic);
        if (!found) return;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*found);
        audio_device_idx = *found;
        log_line(QStringLiteral("✓ Mic: device %1 (%2)")
                     .arg(*found)
                     .arg(info ? QString::fromUtf8(info->name) : QString()));
    } catch (const std::exception& e) {
        audio_device_idx.reset();
        log_line(QStringLiteral("Mic init error: %1").arg(error_message(e)));
    }
}

// Opened whether or not the sender is muted, so that unmuting during the call brings audio.
PaStreamHandle MediaStreamer::_open_audio_input() {
    if (!audio_device_idx) return {};
    try {
        ensure_audio_system();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*audio_device_idx);
        if (!info) check_pa(paInvalidDevice);
        PaStreamParameters params{};
        params.device = *audio_device_idx;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = std::max(info->defaultHighInputLatency, INPUT_LATENCY_S);
        PaStreamHandle stream =
            PaStreamHandle::open(&params, nullptr, SAMPLE_RATE, FRAMES_PER_CHUNK, paNoFlag);
        check_pa(stream.start());
        log_line(QStringLiteral("✓ Audio input: 16 kHz, %1 ms chunks").arg(CHUNK_MS));
        return stream;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Audio stream init error: %1").arg(error_message(e)));
        return {};
    }
}

// Every complete block the stream holds, each its own chunk in capture order: a pass lasts
// longer than a block, so reading one per pass would drop audio. A block not yet complete waits
// for the next pass rather than holding this one: the sound server may deliver in bursts, and
// waiting out each gap would cost the camera its frames.
void MediaStreamer::_append_waiting_audio(void* stream, QByteArray& payload) {
    const long available = Pa_GetStreamReadAvailable(stream);
    // A host that cannot tell is read one block at a time, waiting for it.
    const long blocks = available < 0 ? 1 : available / FRAMES_PER_CHUNK;
    payload.reserve(payload.size() + blocks * (5 + CHUNK_BYTES));
    for (long i = 0; i < blocks; ++i) {
        const PaError err = Pa_ReadStream(stream, _block.data(), FRAMES_PER_CHUNK);
        if (err != paNoError && err != paInputOverflowed) return;
        append_media_chunk(payload, AUDIO_TAG,
                           QByteArrayView(reinterpret_cast<const char*>(_block.data()), CHUNK_BYTES));
        ++blocks_captured;
    }
}

// What the stream gathered while muted must never reach the peer.
void MediaStreamer::_discard_waiting_audio(void* stream) {
    for (long blocks = Pa_GetStreamReadAvailable(stream) / FRAMES_PER_CHUNK; blocks > 0; --blocks) {
        const PaError err = Pa_ReadStream(stream, _block.data(), FRAMES_PER_CHUNK);
        if (err != paNoError && err != paInputOverflowed) return;
    }
}

void MediaStreamer::_append_frame(QByteArray& payload) {
    try {
        if (!camera_cap->read(*_frame) || _frame->empty()) return;
        if (_frame->type() != CV_8UC3) throw GlwError("the camera's frame is not 8-bit BGR");
        if (!_encoder.encode(_frame->data, _frame->cols, _frame->rows, int(_frame->step), JPEG_QUALITY))
            throw GlwError(_encoder.error().toStdString());
        append_media_chunk(payload, VIDEO_TAG, _encoder.data());
        ++frames_sent;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Video capture error: %1").arg(error_message(e)));
    }
}

void MediaStreamer::run() {
    if (!running) return; // stopped before the loop began: open nothing
    _find_microphone();
    std::thread camera_opener;
    try {
        camera_opener = std::thread([this] { _open_camera(); });
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Camera init error: %1").arg(error_message(e)));
    }
    {
        const PaStreamHandle audio_input = _open_audio_input();
        _capture_loop(audio_input.get());
    }
    // A loop ended by a failed send ends the sender too; a camera still waiting for its slot
    // must not hold the thread.
    running = false;
    if (camera_opener.joinable()) camera_opener.join();
    _release_camera();
}

void MediaStreamer::_capture_loop(void* stream) {
    bool was_muted = is_muted;
    while (running) {
        const Clock::time_point pass_start = Clock::now();
        try {
            QByteArray payload;
            const bool muted = is_muted;
            if (!muted && stream && Pa_IsStreamActive(stream) == 1) {
                if (was_muted) _discard_waiting_audio(stream);
                _append_waiting_audio(stream, payload);
            }
            was_muted = muted;
            if (video_enabled && camera_ready && camera_cap->isOpened()) _append_frame(payload);
            if (!payload.isEmpty()) {
                try {
                    peer_socket->send_data(payload, DataPacketType::MEDIA);
                    ++packets_sent;
                } catch (const std::exception& e) {
                    // After a stop the teardown shuts the connection down under a pass in
                    // flight; only a failure during the call is news.
                    if (running) log_line(QStringLiteral("Media send error: %1").arg(error_message(e)));
                    return;
                }
            }
            // The pass's own work (a camera read waits for the next frame) counts towards its
            // length: sleeping a fixed time after it would halve a 15 fps camera.
            std::this_thread::sleep_until(pass_start + std::chrono::milliseconds(PASS_MS));
        } catch (const std::exception& e) {
            log_line(QStringLiteral("MediaStreamer loop error: %1").arg(error_message(e)));
            QThread::msleep(FAILED_PASS_SLEEP_MS);
        }
    }
}

void MediaStreamer::stop_stream() {
    running = false;
}
