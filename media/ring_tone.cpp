/*
 * Computes one ring cycle as float samples and loops it into a PortAudio output stream from a
 * thread of its own. The constructor copies the speaker choice, so run() never touches the
 * hardware manager. stop() only clears an atomic flag, which the write loop reads between blocks.
 */
#include "media/ring_tone.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

#include <portaudio.h>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_system.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"

namespace {

constexpr int BURST_FRAMES = RingTone::RATE * 4 / 10;
constexpr int GAP_FRAMES = RingTone::RATE / 5;
// Short writes, so a stop is heard within a fraction of a second.
constexpr int WRITE_FRAMES = RingTone::RATE / 50;
constexpr double AMPLITUDE = 0.2;
// Ramps at each burst's edges keep the speaker from clicking.
constexpr int RAMP_FRAMES = RingTone::RATE / 200;

} // namespace

RingTone::RingTone(const HardwareManager* hw_manager, QObject* parent)
    : QThread(parent) {
    // Needs a heap object, and callers must not keep using the pointer once the thread ends.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (!hw_manager || hw_manager->selected_speaker == NO_SPEAKER)
        _no_speaker = true;
    else
        _speaker = hw_manager->selected_speaker;
}

void RingTone::stop() {
    _running = false;
}

std::vector<float> RingTone::cycle() {
    std::vector<float> samples(CYCLE_FRAMES, 0.0f);
    // Bursts fill frames 0 to 19199 and 28800 to 47999; the other half of the 96000 stays zero.
    for (const int start : {0, BURST_FRAMES + GAP_FRAMES}) {
        for (int i = 0; i < BURST_FRAMES; ++i) {
            const double t = double(i) / RATE;
            // Rises from 0 to 1 over 240 frames and falls back to 0 on the burst's last frame.
            const double edge =
                std::min({1.0, double(i) / RAMP_FRAMES, double(BURST_FRAMES - 1 - i) / RAMP_FRAMES});
            const double wave =
                std::sin(2 * std::numbers::pi * 440.0 * t) + std::sin(2 * std::numbers::pi * 480.0 * t);
            // Two sines can sum to 2, so the 0.5 keeps peaks within AMPLITUDE.
            samples[std::size_t(start + i)] = float(AMPLITUDE * 0.5 * edge * wave);
        }
    }
    return samples;
}

void RingTone::run() {
    if (_no_speaker) {
        log_line(QStringLiteral("⚠ Ring tone: no speaker selected"));
        return;
    }
    try {
        ensure_audio_system();
        const PaDeviceIndex device = speaker_device(_speaker);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) check_pa(paInvalidDevice);
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = info->defaultLowOutputLatency;
        PaStreamHandle stream = PaStreamHandle::open(nullptr, &params, RATE, WRITE_FRAMES, paClipOff);
        check_pa(stream.start());
        const std::vector<float> ring = cycle();
        std::size_t pos = 0;
        while (_running) {
            // Blocks until the stream takes the frames, which paces the loop.
            const PaError written = Pa_WriteStream(stream.get(), ring.data() + pos, WRITE_FRAMES);
            // An underflow is only an audible gap, so the ring goes on.
            if (written != paOutputUnderflowed) check_pa(written);
            // 96000 is a multiple of 960, so no write reads past the end; keep it so.
            pos = (pos + WRITE_FRAMES) % ring.size();
        }
        // The handle aborts nothing: stopping plays out the last short write.
        check_pa(stream.stop());
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Ring tone error: %1").arg(error_message(e)));
    }
}
