#include "media/audio_playback.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include <QSettings>

#include <portaudio.h>

#include "base/constants.h"

#include "base/error.h"
#include "base/log.h"
#include "media/audio_level.h"
#include "media/audio_processing.h"
#include "media/audio_system.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"
#include "media/playout_stretch.h"

// The callback's only shared state; a lock inside an atomic would be a wait.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);

namespace {

// Concealment fades to nothing within a few blocks anyway; past that plain silence costs no
// decoding.
constexpr int MAX_CONCEALED_MS = 3 * CHUNK_MS;

int pa_output_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                       PaStreamCallbackFlags, void* user) {
    auto* player = static_cast<AudioPlayback*>(user);
    double latency = time ? time->outputBufferDacTime - time->currentTime : 0;
    // Not every host tells the time; the stream's own figure then stands for it.
    if (!(latency > 0 && latency < 2)) latency = std::max(player->device_latency_ms.load(), 0) / 1000.0;
    player->output_callback(static_cast<float*>(output), frames, latency);
    return paContinue;
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The adaptive player hands the device short buffers, so what is queued is heard soon; the
// queue's blocks are cut across them.
constexpr unsigned long ADAPTIVE_DEVICE_FRAMES = SAMPLE_RATE / 100;
constexpr auto DELAY_REPORT_EVERY = std::chrono::minutes(1);

} // namespace

PlayoutMode playout_mode_setting() {
    const QSettings settings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
    return settings.value(QStringLiteral("audio_playout")).toString() == QLatin1String("fixed")
               ? PlayoutMode::Fixed
               : PlayoutMode::Adaptive;
}

AudioPlayback::AudioPlayback(QString speaker, QObject* parent)
    : QThread(parent)
    , speaker(std::move(speaker)) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

std::optional<int> AudioPlayback::_speaker_device() {
    if (speaker == NO_SPEAKER) {
        log_line(QStringLiteral("⚠ AudioPlayback: no speaker selected"));
        return std::nullopt;
    }
    try {
        ensure_audio_system();
        if (const std::optional<int> found = find_output_device(speaker)) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(*found);
            log_line(QStringLiteral("✓ Speaker: device %1 (%2)")
                         .arg(*found)
                         .arg(info ? QString::fromUtf8(info->name) : QString()));
            return found;
        }
        const int fallback = speaker_device(speaker);
        log_line(QStringLiteral("✓ Speaker: using default output device %1").arg(fallback));
        return fallback;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Speaker init error: %1").arg(error_message(e)));
    }
    return std::nullopt;
}

AudioInbox::Arrival* AudioInbox::claim() noexcept {
    const std::size_t head = _head.load(std::memory_order_relaxed);
    if (head - _tail.load(std::memory_order_acquire) == SLOTS) return nullptr;
    return &_slots[head % SLOTS];
}

void AudioInbox::publish() noexcept {
    _head.store(_head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

const AudioInbox::Arrival* AudioInbox::peek() noexcept {
    const std::size_t tail = _tail.load(std::memory_order_relaxed);
    if (tail == _head.load(std::memory_order_acquire)) return nullptr;
    return &_slots[tail % SLOTS];
}

void AudioInbox::release() noexcept {
    _tail.store(_tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void AudioInbox::discard_all() noexcept {
    _tail.store(_head.load(std::memory_order_acquire), std::memory_order_release);
}

std::size_t AudioInbox::pending() const noexcept {
    // The tail first: the head only grows, so it cannot be read behind a newer tail.
    const std::size_t tail = _tail.load(std::memory_order_acquire);
    return _head.load(std::memory_order_acquire) - tail;
}

bool AudioPlayback::add_audio(QByteArrayView data) {
    // The refusal first: a flood of bad chunks must cost no more than this check.
    if (data.size() % qsizetype(sizeof(float)) != 0) return false;
    if (!running) return true; // a stopped player queues nothing
    AudioInbox::Arrival* slot = _inbox.claim();
    if (!slot) {
        if (!data.isEmpty()) ++inbox_overflow;
        return true;
    }
    slot->has_block = fit_audio_block(data, slot->block) == AudioFit::Block;
    slot->at_ms = steady_ms();
    slot->block.arrived_ms = slot->at_ms;
    _inbox.publish();
    return true;
}

bool AudioPlayback::add_opus(QByteArrayView data) {
    glw::OpusChunk chunk;
    if (glw::parse_opus_chunk(data, chunk) != glw::OpusChunkCheck::Ok) return false;
    if (!running) return true;
    AudioInbox::Arrival* slot = _inbox.claim();
    if (!slot) {
        ++inbox_overflow;
        return true;
    }
    std::memcpy(slot->opus.data(), data.data(), std::size_t(data.size()));
    slot->opus_bytes = int(data.size());
    slot->has_block = false;
    slot->at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    _inbox.publish();
    return true;
}

// Decoded here rather than where it arrives, so the decoder has one user: this consumer. The
// adaptive queue takes each 20 ms frame as a block of its own, so a frame sent as soon as it
// was captured plays as soon as the jitter allows, not once two more have joined it; the fixed
// queue keeps its whole chunks.
void AudioPlayback::_apply_opus(const AudioInbox::Arrival& arrival, ArrivalDrops& total) noexcept {
    glw::OpusChunk chunk;
    if (glw::parse_opus_chunk(QByteArrayView(arrival.opus.data(), arrival.opus_bytes), chunk) !=
        glw::OpusChunkCheck::Ok)
        return;
    _voice_carried += _voice.decode_chunk(chunk, _voice_carry.data() + _voice_carried);
    const int piece = playout == PlayoutMode::Fixed ? FRAMES_PER_CHUNK : glw::OPUS_FRAME_SAMPLES;
    int used = 0;
    for (; _voice_carried - used >= piece; used += piece) {
        AudioBlock& block = _voice_block;
        std::memcpy(block.samples.data(), _voice_carry.data() + used, sizeof(float) * std::size_t(piece));
        block.frames = piece;
        double sum = 0;
        for (int i = 0; i < piece; ++i)
            sum += double(block.samples[std::size_t(i)]) * double(block.samples[std::size_t(i)]);
        block.energy = sum;
        block.primed = false;
        block.arrived_ms = arrival.at_ms;
        // The chunk is one arrival, however many blocks it brings.
        _queue_block(&block, arrival.at_ms, total, used ? 0 : std::size_t(_voice_carried / piece), true);
    }
    _voice_carried -= used;
    std::memmove(_voice_carry.data(), _voice_carry.data() + used,
                 sizeof(float) * std::size_t(_voice_carried));
}

void AudioPlayback::_queue_block(const AudioBlock* block, std::int64_t at_ms, ArrivalDrops& total,
                                 std::size_t arrival_blocks, bool concealable) noexcept {
    if (playout == PlayoutMode::Fixed) {
        const ArrivalDrops d = queue_arrival(audio_queue, _delay, block, at_ms);
        total.capped += d.capped;
        total.primed += d.primed;
        total.trimmed += d.trimmed;
        return;
    }
    if (block) {
        // A peer whose voice changes its kind (Opus given up for raw chunks) starts the record
        // afresh: its old arrivals are no measure of the new blocks.
        const int margin_ms = concealable ? CONCEALED_MARGIN_MS : JITTER_MARGIN_MS;
        if (const int block_ms = block->frames * 1000 / SAMPLE_RATE;
            block_ms != _playout.block_ms || margin_ms != _playout.margin_ms) {
            const bool playing = _playout.playing;
            _playout = Playout{};
            _playout.block_ms = block_ms;
            _playout.margin_ms = margin_ms;
            _playout.playing = _playout.started = playing;
        }
        bool lost = false;
        audio_queue.push_back(&lost) = *block;
        total.capped += lost;
    }
    total.capped += cap_audio_queue(audio_queue, adaptive_cap(_playout.block_ms));
    if (block && arrival_blocks) note_adaptive_arrival(_playout, at_ms, arrival_blocks);
}

void AudioPlayback::_apply_arrivals() noexcept {
    ArrivalDrops d;
    while (const AudioInbox::Arrival* a = _inbox.peek()) {
        if (a->opus_bytes)
            _apply_opus(*a, d);
        else
            _queue_block(a->has_block ? &a->block : nullptr, a->at_ms, d);
        _inbox.release();
    }
    if (d.capped) blocks_dropped.fetch_add(d.capped, std::memory_order_relaxed);
    if (d.primed) primed_skipped.fetch_add(d.primed, std::memory_order_relaxed);
    if (d.trimmed) blocks_trimmed.fetch_add(d.trimmed, std::memory_order_relaxed);
}

void AudioPlayback::_empty_queue() noexcept {
    _inbox.discard_all();
    audio_queue.clear();
    _offset = FRAMES_PER_CHUNK;
    _playout = Playout{};
    _depth.store(0, std::memory_order_release);
}

std::size_t AudioPlayback::queued_blocks() {
    if (!running) return 0;
    std::lock_guard guard(lock);
    if (_stream_consumes) return _depth.load(std::memory_order_acquire) + _inbox.pending();
    _apply_arrivals();
    return audio_queue.size();
}

void AudioPlayback::_note_delay(const AudioBlock& block, std::int64_t now_ms, double ahead_s) noexcept {
    if (block.arrived_ms < 0) return;
    const double delay = double(now_ms - block.arrived_ms) + ahead_s * 1000.0;
    // About a second of blocks.
    _delay_ms = _delay_ms < 0 ? delay : _delay_ms + (delay - _delay_ms) / 16;
    playout_delay_ms.store(int(_delay_ms + 0.5), std::memory_order_relaxed);
}

const AudioBlock* AudioPlayback::_take(std::int64_t now_ms) noexcept {
    AdaptiveTake take = take_adaptive(audio_queue, _playout, now_ms);
    if (take.shrunk) blocks_trimmed.fetch_add(take.shrunk, std::memory_order_relaxed);
    if (take.cut_frames) cut_frames.fetch_add(std::uint64_t(take.cut_frames), std::memory_order_relaxed);
    if (take.underrun) underruns.fetch_add(1, std::memory_order_relaxed);
    playout_target.store(int(_playout.target), std::memory_order_relaxed);
    if (take.regain) {
        // What just played and what plays next, joined by a stretch of their own sound.
        if (stretch_between(_current, audio_queue.front(), _stretch, take.regain_frames)) {
            note_stretch(_playout, _stretch.frames);
            blocks_stretched.fetch_add(1, std::memory_order_relaxed);
            stretched_frames.fetch_add(std::uint64_t(_stretch.frames), std::memory_order_relaxed);
            return &_stretch;
        }
        take.block = &audio_queue.front();
        audio_queue.pop_front();
    }
    return take.block;
}

void AudioPlayback::output_callback(float* out, unsigned long frames, double device_latency_s) {
    callbacks.fetch_add(1, std::memory_order_relaxed);
    device_ahead_ms.store(int(device_latency_s * 1000.0 + 0.5), std::memory_order_relaxed);
    const std::int64_t now_ms = steady_ms();
    const AudioBlock* block = nullptr;
    std::size_t filled = 0;
    if (!running) {
        _empty_queue(); // stopped: what is left is not played
    } else if (playout == PlayoutMode::Fixed) {
        _apply_arrivals();
        block = take_audio_block(audio_queue);
        _depth.store(audio_queue.size(), std::memory_order_release);
        if (block && !block->primed) {
            blocks_played.fetch_add(1, std::memory_order_relaxed);
            _note_delay(*block, now_ms, device_latency_s);
        }
        if (block) {
            _concealed_in_row = 0;
        } else if (_conceal_into(_voice_block, FRAMES_PER_CHUNK)) {
            block = &_voice_block;
        }
    } else {
        _apply_arrivals();
        while (filled < frames) {
            if (_offset >= std::size_t(_current.frames)) {
                const AudioBlock* next = _take(now_ms);
                if (next) {
                    _current = *next;
                    if (!next->primed) {
                        _concealed_in_row = 0;
                        blocks_played.fetch_add(1, std::memory_order_relaxed);
                        _note_delay(_current, now_ms, device_latency_s + double(filled) / SAMPLE_RATE);
                    }
                } else if (!_conceal_into(_current, _playout.block_ms * SAMPLE_RATE / 1000)) {
                    break;
                }
                _offset = 0;
            }
            const std::size_t n =
                std::min<std::size_t>(frames - filled, std::size_t(_current.frames) - _offset);
            std::memcpy(out + filled, _current.samples.data() + _offset, n * sizeof(float));
            filled += n;
            _offset += n;
        }
        _depth.store(audio_queue.size(), std::memory_order_release);
    }
    if (playout == PlayoutMode::Fixed || !running)
        copy_audio_block(block, out, frames);
    else
        std::fill(out + filled, out + frames, 0.0f);
    // The level is the peer's voice as received; the gain is the listener's, on every path.
    played_level.store(block_rms(out, frames), std::memory_order_relaxed);
    apply_gain(out, frames, volume.load(std::memory_order_relaxed));
    // What is really played, silence included, so the canceller's reference keeps time.
    if (far_end) far_end->ring.push(out, frames);
}

// A late block of a peer's Opus voice: the voice goes on as the decoder predicts it, for a few
// blocks' time.
bool AudioPlayback::_conceal_into(AudioBlock& block, int frames) noexcept {
    if (_concealed_in_row + frames > MAX_CONCEALED_MS * SAMPLE_RATE / 1000 ||
        !_voice.conceal(block.samples.data(), frames))
        return false;
    _concealed_in_row += frames;
    block.frames = frames;
    blocks_concealed.fetch_add(1, std::memory_order_relaxed);
    block.primed = true; // not received audio
    block.arrived_ms = -1;
    return true;
}

void AudioPlayback::_report_delay() {
    const auto now = std::chrono::steady_clock::now();
    if (now < _next_report) return;
    _next_report = now + DELAY_REPORT_EVERY;
    // What the delay is made of: a deep queue after underruns, or audio that came bunched up and
    // overflowed the cap, which the figure alone does not tell apart.
    if (const int delay = playout_delay_ms; delay >= 0)
        log_line(
            QStringLiteral("Audio playout delay: %1 ms (queue target %2, %3 underruns; %4 blocks played, "
                           "%5 dropped by the cap)")
                .arg(delay)
                .arg(playout == PlayoutMode::Fixed ? QStringLiteral("fixed")
                                                   : QString::number(playout_target.load()))
                .arg(underruns.load())
                .arg(blocks_played.load())
                .arg(blocks_dropped.load()));
}

void AudioPlayback::_idle() {
    while (running) {
        {
            // Without a running stream this thread consumes, so the inbox never fills.
            std::lock_guard guard(lock);
            if (!_stream_consumes) _apply_arrivals();
        }
        _report_delay();
        QThread::msleep(100);
    }
}

void AudioPlayback::run() {
    if (!running) return; // stopped before the body began: open nothing
    _play();
    // A body that began just before the stop may have primed the queue after stop emptied it.
    std::lock_guard guard(lock);
    _empty_queue();
}

void AudioPlayback::_play() {
    const std::optional<int> speaker_idx = _speaker_device();
    if (!speaker_idx) {
        log_line(QStringLiteral("AudioPlayback: no speaker — thread idle"));
        _idle();
        return;
    }
    // The callback consumes from just before the stream starts until it has stopped.
    const auto hand_over = [this](bool to_stream) {
        std::lock_guard guard(lock);
        if (to_stream) _apply_arrivals();
        _depth.store(audio_queue.size(), std::memory_order_release);
        _stream_consumes = to_stream;
    };
    _next_report = std::chrono::steady_clock::now() + DELAY_REPORT_EVERY;
    const bool fixed = playout == PlayoutMode::Fixed;
    try {
        {
            std::lock_guard guard(lock);
            _apply_arrivals();
            // The adaptive queue fills to its own target before it plays.
            if (fixed) prime_audio_queue(audio_queue);
        }
        ensure_audio_system();
        PaStreamParameters params{};
        params.device = *speaker_idx;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*speaker_idx);
        if (!info) check_pa(paInvalidDevice);
        // Fixed: what the library picks for a stream opened without a latency of its own.
        params.suggestedLatency = fixed ? info->defaultHighOutputLatency : info->defaultLowOutputLatency;
        PaStreamHandle stream = PaStreamHandle::open(nullptr, &params, SAMPLE_RATE,
                                                     fixed ? frames_per_chunk : ADAPTIVE_DEVICE_FRAMES,
                                                     paNoFlag, pa_output_callback, this);
        if (const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream.get())) {
            device_latency_ms = int(stream_info->outputLatency * 1000.0 + 0.5);
            log_line(QStringLiteral("✓ Speaker latency: asked %1 ms, granted %2 ms (%3 playout)")
                         .arg(int(params.suggestedLatency * 1000.0 + 0.5))
                         .arg(device_latency_ms.load())
                         .arg(fixed ? QStringLiteral("fixed") : QStringLiteral("adaptive")));
        }
        hand_over(true);
        const PaError started = stream.start();
        if (started != paNoError) hand_over(false);
        check_pa(started);
        if (far_end) far_end->output_latency_ms = device_latency_ms.load();
        log_line(QStringLiteral("✓✓✓ Audio playback stream ACTIVE ✓✓✓"));
        _idle();
        // Once stopped, the callback is not called again and this thread consumes.
        const PaError stopped = stream.stop();
        if (stopped == paNoError) hand_over(false);
        const PaError closed = stream.close();
        if (stopped != paNoError) hand_over(false);
        check_pa(stopped);
        check_pa(closed);
    } catch (const std::exception& e) {
        log_line(QStringLiteral("AudioPlayback error: %1").arg(error_message(e)));
        _idle();
    }
}

void AudioPlayback::stop() {
    running = false;
    std::lock_guard guard(lock);
    if (!_stream_consumes) _empty_queue(); // else the callback empties it at its next call
}
