#pragma once

#include <cstdint>
#include <functional>

#include <QDateTime>
#include <QString>
#include <QStringList>

// The recording's file rate: the video file plays at this rate whatever rate frames arrive at.
inline constexpr int RECORDING_FPS = 15;

// One received sample as a 16-bit sample of the audio file: x × 32767 truncated toward zero,
// held at the 16-bit limits; NaN is silence.
std::int16_t wav_sample(float x);

// "GLW_Recording_{yyyyMMdd_HHmmss}" for the local time `started`, with "_2", "_3", … after the
// timestamp while `taken` says the name is in use.
QString recording_base_name(const QDateTime& started, const std::function<bool(const QString&)>& taken);

// The merged file beside a video file: its final ".avi" replaced by "_merged.mp4".
QString merged_path(const QString& video_path);

// Codec codes to try for the video file, in order.
QStringList recording_codecs();

// Which received frame each slot of the video file shows: slot n shows the newest frame received
// by n / RECORDING_FPS seconds after the first. Times are microseconds on any steady clock.
class FrameSchedule {
public:
    // The first frame of the file arrived at `t`.
    void start(std::int64_t t);
    bool started() const { return _started; }
    // Slots whose time has come by `t` and were not counted before: the frame held until now
    // fills them. Slots at exactly `t` are left to a frame arriving at `t`.
    std::int64_t due_before(std::int64_t t);
    std::int64_t counted() const { return _slots; }

private:
    std::int64_t _take(std::int64_t total);

    bool _started = false;
    std::int64_t _first = 0;
    std::int64_t _slots = 0;
};
