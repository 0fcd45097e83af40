#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArrayView>
#include <QString>
#include <QThread>

#include "media/jitter_queue.h"
#include "media/opus_voice.h"

struct FarEnd;

// The setting audio_playout: "fixed" gives the design's fixed queue and paced sender; anything
// else, or nothing, the adaptive ones.
PlayoutMode playout_mode_setting();

// Received chunks on their way from whoever receives them to whoever applies them to the queue:
// one producer at a time, one consumer, fixed slots, no lock, no allocation and no wait on either side.
class AudioInbox {
public:
    struct Arrival {
        AudioBlock block;
        std::int64_t at_ms = 0;
        bool has_block = false; // false: an empty chunk, which only runs the cap
        // An Opus chunk, decoded by the consumer, whose decoder's state the concealment of a
        // late block continues. 0: not one.
        int opus_bytes = 0;
        std::array<char, glw::MAX_OPUS_CHUNK_BYTES> opus{};
    };
    // About 3.8 s of audio: only a consumer that stops for that long lets it fill.
    static constexpr std::size_t SLOTS = 64;

    // Producer: the slot to fill, or null when full; publish() hands it over.
    Arrival* claim() noexcept;
    void publish() noexcept;
    // Consumer: the oldest arrival, or null; release() frees its slot.
    const Arrival* peek() noexcept;
    void release() noexcept;
    void discard_all() noexcept;
    std::size_t pending() const noexcept;

private:
    std::array<Arrival, SLOTS> _slots{};
    alignas(64) std::atomic<std::size_t> _head{0}; // written by the producer only
    alignas(64) std::atomic<std::size_t> _tail{0}; // written by the consumer only
};

// Plays the peer's voice: a small jitter buffer fed with received chunks and drained by
// PortAudio's callback on the speaker chosen in the inventory.
//
// The queue has one consumer at a time: PortAudio's callback while the stream runs, otherwise
// whoever holds `lock` (the player's thread, queued_blocks(), stop()). The callback takes no
// lock, allocates and frees nothing and never waits; arrivals reach it through the inbox and
// are applied, with the time they arrived, just before it takes its block.
class AudioPlayback : public QThread {
    Q_OBJECT

public:
    static constexpr int SAMPLE_RATE = ::SAMPLE_RATE;
    static constexpr int CHUNK_MS = ::CHUNK_MS;

    // speaker: the label chosen in the device inventory; the device behind it is looked up by
    // the player's own thread, as it starts.
    explicit AudioPlayback(QString speaker, QObject* parent = nullptr);

    // From one thread at a time: the GUI thread, or the call's reader while audio is routed to
    // it (the hand-over is under the reader's lock). False, and nothing queued, when the bytes
    // are not whole float32 samples.
    bool add_audio(QByteArrayView data);
    // The same for the data of an Opus chunk; false, and nothing queued, when it is malformed.
    // Once one has been played, a block that is late is concealed rather than left silent.
    bool add_opus(QByteArrayView data);
    // Any thread; returns at once and empties the queue (a stopped player plays nothing more).
    // The thread notices within 0.1 s, stops and closes its stream and ends, also when it had
    // not begun its body yet; whoever must know the device is free waits with wait(ms), before
    // the object is deleted.
    void stop();

    // The body of PortAudio's output callback; public so it can be driven with a plain buffer,
    // from one thread at a time, on a player whose stream is not running. `device_latency_s`:
    // how long until the buffer is heard, as the stream tells it, for the delay readout.
    void output_callback(float* out, unsigned long frames, double device_latency_s = 0);
    // Blocks that will still be played. Exact while no stream runs (it applies what arrived);
    // while one runs, the depth after the last callback plus what arrived since.
    std::size_t queued_blocks();

    const QString speaker;
    // Set before start(); the design's fixed queue is the setting audio_playout=fixed.
    PlayoutMode playout = PlayoutMode::Adaptive;
    // Raised at construction rather than by the body, so a stop before the body begins holds.
    std::atomic<bool> running{true};
    BlockQueue audio_queue; // owned by the current consumer, see above
    std::mutex lock;        // held by a consumer other than the callback; never by the callback
    const int frames_per_chunk = SAMPLE_RATE * CHUNK_MS / 1000;

    // Always-on counters for continuity measurements, updated by the consumer.
    std::atomic<std::uint64_t> blocks_played{0};  // received blocks handed to the device
    std::atomic<std::uint64_t> blocks_dropped{0}; // received or primed blocks dropped by the cap
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> blocks_trimmed{0}; // dropped to bring the delay back to its floor
    std::atomic<std::uint64_t> primed_skipped{0}; // start-up silence received audio made needless
    std::atomic<std::uint64_t> inbox_overflow{0}; // received blocks refused by a full inbox
    std::atomic<std::uint64_t> underruns{0};      // adaptive: playing, and nothing was there
    // From a block's arrival until it is heard, device latency included, smoothed over about a
    // second of audio; -1 until a received block has been played.
    std::atomic<int> playout_delay_ms{-1};
    std::atomic<int> device_latency_ms{-1};         // as the open stream reports it
    std::atomic<int> device_ahead_ms{-1};           // as the last callback was told it
    std::atomic<int> playout_target{0};             // adaptive: blocks queued before playing (re)starts
    std::atomic<std::uint64_t> blocks_concealed{0}; // late Opus blocks played as concealment
    std::atomic<std::uint64_t> blocks_stretched{0}; // adaptive: stretches played to regain the cushion
    std::atomic<std::uint64_t> stretched_frames{0}; // the samples they added
    std::atomic<std::uint64_t> cut_frames{0}; // adaptive: samples cut from quiet blocks to shorten the delay

    // Set before start(): every block the callback hands to the device is copied here for the
    // sender's echo canceller, and the stream's latency is told once it is open.
    std::shared_ptr<FarEnd> far_end;

    // Any thread: the gain the callback applies to what it plays (the speaker volume), and the
    // loudness of the peer's voice in the block it played last, before that gain.
    std::atomic<float> volume{1.0f};
    std::atomic<float> played_level{0.0f};

protected:
    void run() override;

private:
    AudioInbox _inbox;
    DelayWatch _delay;   // the consumer's
    Playout _playout;    // the consumer's
    AudioBlock _current; // adaptive: the block being played, and how far
    AudioBlock _stretch; // adaptive: the last stretch made to regain the cushion
    std::size_t _offset = FRAMES_PER_CHUNK;
    double _delay_ms = -1; // the consumer's smoothed playout delay
    void _note_delay(const AudioBlock& block, std::int64_t now_ms, double ahead_s) noexcept;
    const AudioBlock* _take(std::int64_t now_ms) noexcept; // consumer only
    std::chrono::steady_clock::time_point _next_report;
    void _report_delay();
    std::atomic<bool> _stream_consumes{false}; // changed under lock only
    std::atomic<std::size_t> _depth{0};        // audio_queue's size after the last callback
    void _apply_arrivals() noexcept;           // consumer only
    // Consumer only.
    void _apply_opus(const AudioInbox::Arrival& arrival, ArrivalDrops& total) noexcept;
    // `arrival_blocks`: the blocks of the chunk this one begins, for the jitter record; 0 for
    // the later blocks of a chunk. `concealable`: a late block of this voice can be concealed.
    void _queue_block(const AudioBlock* block, std::int64_t at_ms, ArrivalDrops& total,
                      std::size_t arrival_blocks = 1, bool concealable = false) noexcept;
    bool _conceal_into(AudioBlock& block, int frames) noexcept;
    // The consumer's: the peer's Opus voice, the decoded samples not yet a whole block, and the
    // block a concealment is made in.
    glw::OpusVoiceDecoder _voice;
    std::array<float, glw::OpusVoiceDecoder::MAX_CHUNK_SAMPLES + FRAMES_PER_CHUNK> _voice_carry{};
    int _voice_carried = 0;
    AudioBlock _voice_block;
    int _concealed_in_row = 0;    // samples
    void _empty_queue() noexcept; // consumer only
    // The playback thread's own: the device index of `speaker`, if it has one.
    std::optional<int> _speaker_device();
    void _play();
    void _idle();
};
