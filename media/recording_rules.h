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

// Keeping the sound file on time while the peer's sound pauses (Mute sends none at all): the file
// should hold as many samples as time has passed on the audio's clock, which starts with the
// recording's first media. A chunk that arrives AUDIO_PAUSE_US or more behind that clock follows
// a pause, and the whole gap goes in as silence before it. A chunk less late was held up (the
// peer's capture and the network deliver in bursts, with pictures still coming meanwhile) and
// is written as it is: what was held comes right after it, and silence put in would leave the
// sound ahead for good. `elapsed_us` is the time on the audio's clock, `written` the samples in
// the file so far; neither rule ever gives more silence than the elapsed time holds.
inline constexpr std::int64_t AUDIO_PAUSE_US = 1'000'000;
// While nothing arrives the gap is filled as time goes, a second at a time, down to the pause
// mark: the chunk that ends a long pause has little left to fill, and no write is large.
inline constexpr std::int64_t AUDIO_FILL_STEP_US = 1'000'000;

// The silence to write before a chunk that arrives at `elapsed_us` (or at the end of the
// recording, which ends a pause like a chunk).
std::int64_t silence_before_chunk(std::int64_t elapsed_us, std::int64_t written);
// The silence to write now while no chunk has arrived.
std::int64_t silence_while_waiting(std::int64_t elapsed_us, std::int64_t written);

// "00:12", "59:59", "1:00:00": the recording's length as the status line shows it.
QString recording_elapsed_text(std::int64_t elapsed_ms);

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
