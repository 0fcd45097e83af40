#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArrayView>
#include <QThread>

#include "media/jitter_queue.h"

class HardwareManager;
struct FarEnd;

// Plays the peer's voice: a small jitter buffer fed by the GUI thread and drained by
// PortAudio's callback on the speaker chosen in the inventory.
class AudioPlayback : public QThread {
    Q_OBJECT

public:
    static constexpr int SAMPLE_RATE = ::SAMPLE_RATE;
    static constexpr int CHUNK_MS = ::CHUNK_MS;

    explicit AudioPlayback(HardwareManager* hw_manager, QObject* parent = nullptr);

    // GUI thread. False, and nothing queued, when the bytes are not whole float32 samples.
    bool add_audio(QByteArrayView data);
    // Any thread; returns at once and empties the queue. The thread notices within 0.1 s, stops
    // and closes its stream and ends, also when it had not begun its body yet; whoever must
    // know the device is free waits with wait(ms), before the object is deleted.
    void stop();

    // The body of PortAudio's output callback; public so it can be driven with a plain buffer.
    void output_callback(float* out, unsigned long frames);
    std::size_t queued_blocks();

    HardwareManager* hw_manager;
    // Raised at construction rather than by the body, so a stop before the body begins holds.
    std::atomic<bool> running{true};
    std::deque<AudioBlock> audio_queue;
    std::mutex lock;
    std::optional<int> speaker_idx;
    const int frames_per_chunk = SAMPLE_RATE * CHUNK_MS / 1000;

    // Always-on counters for continuity measurements.
    std::atomic<std::uint64_t> blocks_played{0};  // received blocks handed to the device
    std::atomic<std::uint64_t> blocks_dropped{0}; // received or primed blocks dropped by the cap
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> blocks_trimmed{0}; // dropped to bring the delay back to its floor

    // Set before start(): every block the callback hands to the device is copied here for the
    // sender's echo canceller, and the stream's latency is told once it is open.
    std::shared_ptr<FarEnd> far_end;

protected:
    void run() override;

private:
    DelayWatch _delay; // under lock
    void _init_speaker();
    void _play();
    void _idle();
};
