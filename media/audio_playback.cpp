#include "media/audio_playback.h"

#include <chrono>
#include <cstring>
#include <exception>

#include <portaudio.h>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_processing.h"
#include "media/audio_system.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"

// The callback's only shared state; a lock inside an atomic would be a wait.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

// Concealment past this fades to nothing anyway; plain silence costs no decoding.
constexpr int MAX_CONCEALED_IN_ROW = 3;

int pa_output_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
    static_cast<AudioPlayback*>(user)->output_callback(static_cast<float*>(output), frames);
    return paContinue;
}

} // namespace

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
    slot->at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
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

// Decoded here rather than where it arrives, so the decoder has one user: this consumer.
ArrivalDrops AudioPlayback::_apply_opus(const AudioInbox::Arrival& arrival) noexcept {
    ArrivalDrops total;
    glw::OpusChunk chunk;
    if (glw::parse_opus_chunk(QByteArrayView(arrival.opus.data(), arrival.opus_bytes), chunk) !=
        glw::OpusChunkCheck::Ok)
        return total;
    _voice_carried += _voice.decode_chunk(chunk, _voice_carry.data() + _voice_carried);
    int used = 0;
    for (; _voice_carried - used >= FRAMES_PER_CHUNK; used += FRAMES_PER_CHUNK) {
        AudioBlock& block = _voice_block;
        std::memcpy(block.samples.data(), _voice_carry.data() + used, sizeof(float) * FRAMES_PER_CHUNK);
        double sum = 0;
        for (float v : block.samples)
            sum += double(v) * double(v);
        block.energy = sum;
        block.primed = false;
        const ArrivalDrops d = queue_arrival(audio_queue, _delay, &block, arrival.at_ms);
        total.capped += d.capped;
        total.primed += d.primed;
        total.trimmed += d.trimmed;
    }
    _voice_carried -= used;
    std::memmove(_voice_carry.data(), _voice_carry.data() + used,
                 sizeof(float) * std::size_t(_voice_carried));
    return total;
}

void AudioPlayback::_apply_arrivals() noexcept {
    std::size_t capped = 0, primed = 0, trimmed = 0;
    while (const AudioInbox::Arrival* a = _inbox.peek()) {
        const ArrivalDrops d =
            a->opus_bytes ? _apply_opus(*a)
                          : queue_arrival(audio_queue, _delay, a->has_block ? &a->block : nullptr, a->at_ms);
        _inbox.release();
        capped += d.capped;
        primed += d.primed;
        trimmed += d.trimmed;
    }
    if (capped) blocks_dropped.fetch_add(capped, std::memory_order_relaxed);
    if (primed) primed_skipped.fetch_add(primed, std::memory_order_relaxed);
    if (trimmed) blocks_trimmed.fetch_add(trimmed, std::memory_order_relaxed);
}

void AudioPlayback::_empty_queue() noexcept {
    _inbox.discard_all();
    audio_queue.clear();
    _depth.store(0, std::memory_order_release);
}

std::size_t AudioPlayback::queued_blocks() {
    if (!running) return 0;
    std::lock_guard guard(lock);
    if (_stream_consumes) return _depth.load(std::memory_order_acquire) + _inbox.pending();
    _apply_arrivals();
    return audio_queue.size();
}

void AudioPlayback::output_callback(float* out, unsigned long frames) {
    callbacks.fetch_add(1, std::memory_order_relaxed);
    const AudioBlock* block = nullptr;
    if (running) {
        _apply_arrivals();
        block = take_audio_block(audio_queue);
        _depth.store(audio_queue.size(), std::memory_order_release);
        if (block) {
            _concealed_in_row = 0;
        } else if (_concealed_in_row < MAX_CONCEALED_IN_ROW &&
                   _voice.conceal(_voice_block.samples.data(), FRAMES_PER_CHUNK)) {
            // A late block of a peer's Opus voice: the voice goes on as the decoder predicts it.
            ++_concealed_in_row;
            blocks_concealed.fetch_add(1, std::memory_order_relaxed);
            _voice_block.primed = true; // not received audio
            copy_audio_block(&_voice_block, out, frames);
            if (far_end) far_end->ring.push(out, frames);
            return;
        }
    } else {
        _empty_queue(); // stopped: what is left is not played
    }
    copy_audio_block(block, out, frames);
    // What is really played, silence included, so the canceller's reference keeps time.
    if (far_end) far_end->ring.push(out, frames);
    if (block && !block->primed) blocks_played.fetch_add(1, std::memory_order_relaxed);
}

void AudioPlayback::_idle() {
    while (running) {
        {
            // Without a running stream this thread consumes, so the inbox never fills.
            std::lock_guard guard(lock);
            if (!_stream_consumes) _apply_arrivals();
        }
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
    try {
        {
            std::lock_guard guard(lock);
            _apply_arrivals();
            prime_audio_queue(audio_queue);
        }
        ensure_audio_system();
        PaStreamParameters params{};
        params.device = *speaker_idx;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*speaker_idx);
        if (!info) check_pa(paInvalidDevice);
        // What the library picks for a stream opened without a latency of its own.
        params.suggestedLatency = info->defaultHighOutputLatency;
        PaStreamHandle stream = PaStreamHandle::open(nullptr, &params, SAMPLE_RATE, frames_per_chunk,
                                                     paNoFlag, pa_output_callback, this);
        hand_over(true);
        const PaError started = stream.start();
        if (started != paNoError) hand_over(false);
        check_pa(started);
        if (far_end) {
            if (const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream.get()))
                far_end->output_latency_ms = int(stream_info->outputLatency * 1000.0 + 0.5);
        }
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
