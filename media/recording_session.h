#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QByteArrayView>
#include <QImage>
#include <QString>

#include "media/recording_rules.h"

class VideoFileWriter;

typedef struct sf_private_tag SNDFILE;

// A WAV file written block by block: PCM 16-bit mono at the wire's sample rate. The header is
// brought up to date with every block, so what was written survives a crash of the program.
class WavFile {
public:
    // Creates or truncates `path`; throws GlwError with the library's own text on failure.
    explicit WavFile(const QString& path);
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Throws GlwError when the block cannot be written whole.
    void write(const float* samples, std::size_t count);
    // `count` samples of silence, written a block at a time.
    void write_silence(std::int64_t count);
    // Completes the file; further writes are refused.
    void close();
    std::int64_t frames() const { return _frames; }

private:
    SNDFILE* _file = nullptr;
    std::vector<std::int16_t> _converted; // reused: a block is at most a chunk of the wire
    std::int64_t _frames = 0;
};

// The files of one recording: received audio goes to the WAV file as it arrives, with the
// peer's pauses kept as silence, and received frames to the video file by arrival time, so the
// two keep step. Times are microseconds on one steady clock.
class RecordingSession {
public:
    RecordingSession(QString video_path, QString audio_path);
    ~RecordingSession();

    // False for a chunk that is not whole float32 samples, which is then dropped everywhere.
    // A failure to write is kept for the end and stops the audio file.
    bool add_audio(QByteArrayView chunk, std::int64_t t);
    // Opens the video file on the first frame a codec takes; later frames of another size
    // are scaled to the first's, so the file stays one size.
    void add_frame(const QImage& image, std::int64_t t);
    // Fills the slots that have come due with the frame held, so a pause of the peer's video
    // shows as a still picture of the right length, and a long pause of the peer's sound with
    // silence as it goes.
    void catch_up(std::int64_t t);
    // Completes both files; a frame held at `t` is written up to `t`.
    void finish(std::int64_t t);

    bool has_audio() const { return _audio_started; }
    bool has_video() const { return _writer_open || _video_done; }
    const QString& audio_error() const { return _audio_error; }

    const QString video_path;
    const QString audio_path;

private:
    void _write_held(std::int64_t count);
    // The audio's clock starts with the recording's first media, a frame or a chunk.
    void _start_clock(std::int64_t t);
    void _write_silence(std::int64_t count);

    std::unique_ptr<WavFile> _audio;
    bool _audio_started = false;
    QString _audio_error;
    bool _clock_started = false;
    std::int64_t _clock_start = 0;

    std::unique_ptr<VideoFileWriter> _writer;
    bool _writer_open = false;
    bool _writer_unavailable = false;
    QImage _held; // the newest frame received (BGR), the only one kept
    FrameSchedule _schedule;
    bool _video_done = false;
};
