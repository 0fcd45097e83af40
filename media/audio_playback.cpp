#include "media/audio_playback.h"

#include <chrono>
#include <exception>

#include <portaudio.h>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_processing.h"
#include "media/audio_system.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"

namespace {

int pa_output_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
    static_cast<AudioPlayback*>(user)->output_callback(static_cast<float*>(output), frames);
    return paContinue;
}

} // namespace

AudioPlayback::AudioPlayback(HardwareManager* hw_manager, QObject* parent)
    : QThread(parent)
    , hw_manager(hw_manager) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    _init_speaker();
}

void AudioPlayback::_init_speaker() {
    if (hw_manager->selected_speaker == NO_SPEAKER) {
        log_line(QStringLiteral("⚠ AudioPlayback: no speaker selected"));
        return;
    }
    try {
        ensure_audio_system();
        if (const std::optional<int> found = find_output_device(hw_manager->selected_speaker)) {
            speaker_idx = *found;
            const PaDeviceInfo* info = Pa_GetDeviceInfo(*found);
            log_line(QStringLiteral("✓ Speaker: device %1 (%2)")
                         .arg(*found)
                         .arg(info ? QString::fromUtf8(info->name) : QString()));
            return;
        }
        speaker_idx = speaker_device(hw_manager->selected_speaker);
        log_line(QStringLiteral("✓ Speaker: using default output device %1").arg(*speaker_idx));
    } catch (const std::exception& e) {
        speaker_idx.reset();
        log_line(QStringLiteral("Speaker init error: %1").arg(error_message(e)));
    }
}

bool AudioPlayback::add_audio(QByteArrayView data) {
    FittedAudio fitted = fit_audio_block(data);
    if (fitted.fit == AudioFit::Refused) return false;
    // The block is built before the lock is taken; only the append and the cap happen under it.
    std::lock_guard guard(lock);
    if (fitted.fit == AudioFit::Block) audio_queue.push_back(AudioBlock{std::move(fitted.block), false});
    blocks_dropped += cap_audio_queue(audio_queue);
    if (fitted.fit == AudioFit::Block) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        blocks_trimmed += trim_audio_queue(
            audio_queue, _delay, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    return true;
}

std::size_t AudioPlayback::queued_blocks() {
    std::lock_guard guard(lock);
    return audio_queue.size();
}

void AudioPlayback::output_callback(float* out, unsigned long frames) {
    ++callbacks;
    std::optional<AudioBlock> block;
    {
        std::lock_guard guard(lock);
        block = take_audio_block(audio_queue);
    }
    copy_audio_block(block ? &*block : nullptr, out, frames);
    // What is really played, silence included, so the canceller's reference keeps time.
    if (far_end) far_end->ring.push(out, frames);
    if (block && !block->primed) ++blocks_played;
}

void AudioPlayback::_idle() {
    while (running)
        QThread::msleep(100);
}

void AudioPlayback::run() {
    if (!running) return; // stopped before the body began: open nothing
    _play();
    // A body that began just before the stop may have primed the queue after stop emptied it.
    std::lock_guard guard(lock);
    audio_queue.clear();
}

void AudioPlayback::_play() {
    if (!speaker_idx) {
        log_line(QStringLiteral("AudioPlayback: no speaker — thread idle"));
        _idle();
        return;
    }
    try {
        {
            std::lock_guard guard(lock);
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
        check_pa(stream.start());
        if (far_end) {
            if (const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream.get()))
                far_end->output_latency_ms = int(stream_info->outputLatency * 1000.0 + 0.5);
        }
        log_line(QStringLiteral("✓✓✓ Audio playback stream ACTIVE ✓✓✓"));
        _idle();
        const PaError stopped = stream.stop();
        const PaError closed = stream.close();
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
    audio_queue.clear();
}
