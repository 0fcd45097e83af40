/*
 * Works out how a recording is named and how much is due to be written, without writing a file
 * itself. The silence functions compare the samples written with those the elapsed time holds;
 * FrameSchedule keeps the matching count for video slots, and gives 0 until start is called.
 */
#include "media/recording_rules.h"

#include <cmath>

#include "base/audio_format.h"

std::int16_t wav_sample(float x) {
    // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
    // In range, 0.5 gives 16383.5 and is stored as 16383.
    if (std::isnan(x)) return 0;
    const float scaled = x * 32767.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return std::int16_t(scaled); // truncates toward zero
}

QString recording_base_name(const QDateTime& started, const std::function<bool(const QString&)>& taken) {
    const QString stem =
        QStringLiteral("GLW_Recording_") + started.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    if (!taken(stem)) return stem;
    for (int n = 2;; ++n) {
        const QString name = stem + QStringLiteral("_%1").arg(n);
        if (!taken(name)) return name;
    }
}

QString merged_path(const QString& video_path) {
    QString base = video_path;
    if (base.endsWith(QStringLiteral(".avi"))) base.chop(4);
    return base + QStringLiteral("_merged.mp4");
}

QStringList recording_codecs() {
#ifdef Q_OS_WIN
    return {QStringLiteral("XVID"), QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#else
    return {QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#endif
}

namespace {

// The samples the elapsed time holds, rounded down: the file never runs ahead of the clock.
std::int64_t samples_in(std::int64_t us) {
    // Multiplied before dividing, or every part of a second would be lost.
    return us <= 0 ? 0 : us * SAMPLE_RATE / 1'000'000;
}

} // namespace

std::int64_t silence_before_chunk(std::int64_t elapsed_us, std::int64_t written) {
    const std::int64_t gap = samples_in(elapsed_us) - written;
    return gap >= samples_in(AUDIO_PAUSE_US) ? gap : 0;
}

std::int64_t silence_while_waiting(std::int64_t elapsed_us, std::int64_t written) {
    const std::int64_t gap = samples_in(elapsed_us) - written;
    // Two seconds behind gives one second of silence and leaves one; 1.9 seconds behind gives none
    // yet.
    return gap >= samples_in(AUDIO_PAUSE_US + AUDIO_FILL_STEP_US) ? gap - samples_in(AUDIO_PAUSE_US) : 0;
}

QString recording_elapsed_text(std::int64_t elapsed_ms) {
    const std::int64_t seconds = elapsed_ms < 0 ? 0 : elapsed_ms / 1000;
    const auto two = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const QString minutes_seconds = two(seconds / 60 % 60) + QLatin1Char(':') + two(seconds % 60);
    if (seconds < 3600) return minutes_seconds;
    return QString::number(seconds / 3600) + QLatin1Char(':') + minutes_seconds;
}

void FrameSchedule::start(std::int64_t t) {
    _started = true;
    _first = t;
    _slots = 0;
}

std::int64_t FrameSchedule::_take(std::int64_t total) {
    // The total is counted from the first frame, so a time earlier than one already seen adds
    // nothing.
    if (total <= _slots) return 0;
    const std::int64_t fresh = total - _slots;
    _slots = total;
    return fresh;
}

// Slot n is at n * 1e6 / FPS µs after the first frame; integer arithmetic keeps the slot at
// exactly a frame's arrival unambiguous.
std::int64_t FrameSchedule::due_before(std::int64_t t) {
    if (!_started || t <= _first) return 0;
    const std::int64_t scaled = (t - _first) * RECORDING_FPS;
    // Rounded up, as slot 0 is at the first frame itself. After 100 ms, 1500000 gives 2 slots (0
    // and 66.7 ms); after exactly 200 ms, 3000000 gives 3, and slot 3 waits for the arriving
    // frame.
    return _take((scaled + 999'999) / 1'000'000);
}
