#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QThread>

#include "base/audio_format.h"
#include "media/jpeg_codec.h"
#include "media/link_rate.h"

namespace glw {
class OpusVoiceEncoder;
}
class AudioProcessor;
enum class AudioEngine : int;
struct FarEnd;
class HardwareManager;
class PaStreamHandle;
class PeerSocket;

struct BgrFrame;
class CameraCapture;

// The sender of one call: each pass sends the microphone audio that is waiting and one camera
// frame as one MEDIA packet. The GUI thread steers it only through the three flags. The devices
// are opened, used and released on the sender's own thread, so the GUI thread never waits on
// them; a finished sender deletes itself.
class MediaStreamer : public QThread {
    Q_OBJECT

public:
    // Records which camera and microphone are selected; opens nothing and keeps nothing of the
    // inventory, which may go before this thread does.
    MediaStreamer(std::shared_ptr<PeerSocket> peer_socket, const HardwareManager* hw_manager,
                  QObject* parent = nullptr);
    ~MediaStreamer() override;

    // Any thread; returns at once. The thread finishes its pass (a camera still opening first
    // finishes its open), closes its input stream and releases the camera. Whoever must know
    // the devices are free waits with wait(ms), before the object is deleted.
    void stop_stream();

    std::shared_ptr<PeerSocket> peer_socket;
    // The inventory's choices at construction; a change during the call is not followed.
    const QString selected_camera;
    const QString selected_mic;
    // Raised at construction rather than by the loop, so a stop before the loop begins holds.
    std::atomic<bool> running{true};
    std::atomic<bool> is_muted{false};
    std::atomic<bool> video_enabled{true};
    // Set before start(). While the microphone is live a pass waits on it and sends each block
    // as soon as it is captured; false is the design's pass of PASS_MS (audio_playout=fixed).
    bool send_on_capture = true;
    // The camera's own thread only: it opens the camera and reads its frames beside the loop.
    std::unique_ptr<CameraCapture> camera_cap;
    std::atomic<bool> camera_ready{false};
    std::optional<int> audio_device_idx;

    // Always-on counters for continuity measurements and tests.
    std::atomic<std::uint64_t> blocks_captured{0}; // audio blocks read and sent on, each block_ms long
    // 60 ms; 20 ms once run() sends an Opus voice frame by frame (send_opus and send_on_capture).
    std::atomic<int> block_ms{CHUNK_MS};
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> passes{0}; // loop passes ended, sending or not

    // Echo cancellation, noise suppression and high-pass on the microphone; off sends the
    // samples exactly as read. Read before each block, so the checkbox acts during a call.
    std::atomic<bool> echo_cancellation{true};
    // Set before start(): what this call's player really plays, the canceller's reference.
    std::shared_ptr<FarEnd> far_end;
    // Set before start(), for measurements: another engine than the build's best.
    std::optional<AudioEngine> processing_engine;
    // Set before start(), for measurements: sees each block as read, before any processing.
    std::function<void(const float*, std::size_t)> read_tap;
    std::atomic<std::uint64_t> blocks_processed{0};
    std::atomic<std::uint64_t> processing_ns{0};      // time spent in the processor, all blocks
    std::atomic<int> told_delay_ms{-1};               // the delay last told to the processor
    std::atomic<std::int64_t> told_delay_total_ms{0}; // summed over the blocks processed
    std::atomic<int> input_latency_ms{-1};            // as the input stream reports it
    std::atomic<int> estimated_delay_ms{-1};          // the processor's own delay metric, when it has one
    std::atomic<std::uint64_t> far_shortfalls{0};     // far-end frames the ring was short of

    // Any thread: the loudness of the last block sent, after processing; 0 while nothing is sent.
    std::atomic<float> sent_level{0.0f};
    // Set before start(): sees each camera frame that goes to be sent, on the camera's thread
    // as soon as it is read, while its pixels are still in that core's cache; the sending pass
    // takes it next (the self-view shows what the peer gets). None while the video is stopped.
    std::function<void(const BgrFrame&)> frame_tap;
    // Set before start(), when the peer offered it: the voice goes as Opus, and its bitrate and
    // the picture's quality step down while the socket's unsent bytes grow and up once they
    // drain. A peer that did not offer it gets raw chunks and the fixed quality as always.
    bool send_opus = false;
    // What the sender uses now, for the window to show: 0 while it sends raw audio.
    std::atomic<int> opus_bps{0};
    std::atomic<int> jpeg_quality{55};
    std::atomic<std::uint64_t> audio_bytes_sent{0}; // audio chunks, headers included
    std::atomic<std::uint64_t> frames_held_back{0}; // frames left unsent while the link was behind

    // The shortest pass: at most about 15 packets a second.
    static constexpr unsigned long PASS_MS = 67;

protected:
    void run() override;

private:
    void _open_camera();
    std::unique_ptr<CameraCapture> _try_backends(int index);
    void _release_camera();
    void _find_microphone();
    PaStreamHandle _open_audio_input();
    void _capture_loop(PaStreamHandle& input);
    bool _start_listening(PaStreamHandle& input);
    void _stop_listening(PaStreamHandle& input);
    void _append_waiting_audio(void* stream, QByteArray& payload);
    void _discard_waiting_audio(void* stream);
    void _camera_thread();
    bool _take_frame(std::chrono::milliseconds wait);
    bool _append_frame(QByteArray& payload, std::chrono::milliseconds wait);
    bool _frame_due(bool on_capture, std::chrono::steady_clock::time_point now);
    std::optional<std::chrono::steady_clock::time_point> _frame_credit_at;
    double _frame_credit = 0;
    void _wait_for_microphone(void* stream, std::chrono::steady_clock::time_point pass_start);
    bool _processing_ready();
    void _process_block(long waiting_after);
    void _reset_far_hold();

    // When the input stream last began listening, and the blocks sent since.
    std::chrono::steady_clock::time_point _listen_start;
    std::uint64_t _blocks_since_listen = 0;
    // Since when passes have found no whole block waiting, once one has been, and whether that
    // was reported in this call.
    std::optional<std::chrono::steady_clock::time_point> _mic_silent_since;
    bool _lump_reported = false;
    void _note_microphone_lump(long available);

    std::unique_ptr<AudioProcessor> _processor;
    bool _processor_tried = false;
    bool _processing_off_logged = false;
    int _input_latency_ms = 0;
    // Far-end samples kept back in the ring, fixed when processing begins; see _process_block.
    std::optional<std::size_t> _far_hold;
    long _told_sum_ms = 0;
    std::uint64_t _told_blocks = 0;
    // The processor's own moves of the reference, as last applied to the hold.
    std::size_t _far_delay_seen = 0;
    std::uint64_t _far_skipped_seen = 0;
    std::uint64_t _blocks_since_metric = 0;

    // The camera index this sender holds for the process while its capture is open.
    std::optional<int> _held_camera;
    std::vector<float> _block;
    std::unique_ptr<BgrFrame> _frame;
    // The camera thread's frame handed to the pass: one read ahead at most.
    std::mutex _frame_lock;
    std::condition_variable _frame_changed;
    std::unique_ptr<BgrFrame> _ready_frame;
    bool _frame_waiting = false; // guarded by _frame_lock
    JpegEncoder _encoder;
    std::unique_ptr<glw::OpusVoiceEncoder> _opus;
    glw::LinkRateState _link;
    std::chrono::steady_clock::time_point _next_link_look;
    void _adapt_to_link(std::chrono::steady_clock::time_point now);
    // Samples in each block read, sent and processed; set by run() before the loop.
    int _block_frames = FRAMES_PER_CHUNK;
    std::uint64_t _in_blocks(std::uint64_t chunks) const;
};
