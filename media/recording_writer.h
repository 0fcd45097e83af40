#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QImage>
#include <QMetaType>
#include <QString>
#include <QThread>

// How a recording's files ended up, handed back to the window once they are complete.
struct RecordingOutcome {
    QString video_path;
    QString audio_path;
    bool has_audio = false;
    bool has_video = false;
    QString audio_error;
    // Set when the recording stopped by itself (the disk is full, a write failed).
    QString stop_reason;
};
Q_DECLARE_METATYPE(RecordingOutcome)

// The thread that writes one recording's files. The window hands it received audio and
// frames, stamped on arrival, through a small mailbox and never waits for the writing: audio
// chunks queue in order up to AUDIO_BOUND_BYTES (the oldest go beyond that), and a frame not
// yet taken is replaced by a newer one. The thread paces the video file itself, stops by
// itself when the home folder runs short of space or a write fails, and reports the outcome
// with `done` when the files are complete.
class RecordingWriter : public QThread {
    Q_OBJECT

public:
    // `clock` is the window's recording clock: times handed in and the thread's own pacing are
    // microseconds on it. `folder` is where free space is watched.
    RecordingWriter(QString video_path, QString audio_path, QString folder, QElapsedTimer clock,
                    std::int64_t free_floor_bytes);
    ~RecordingWriter() override;

    // False for a chunk that is not whole float32 samples, which is then dropped everywhere.
    bool add_audio(QByteArrayView chunk);
    void add_frame(const QImage& image);
    // Completes the files as of now; `done` follows. Later media are ignored.
    void finish();
    // Below this many free bytes in the folder the recording stops: "the disk is full".
    void set_free_floor(std::int64_t bytes) { _free_floor = bytes; }

    std::int64_t now_us() const { return _clock.nsecsElapsed() / 1000; }

    const QString video_path;
    const QString audio_path;

    // A few seconds of the wire's sound: 4 bytes a sample.
    static constexpr qsizetype AUDIO_BOUND_BYTES = 5 * 16000 * 4;
    // The thread's catch-up pace, about the file's rate.
    static constexpr int PASS_MS = 1000 / 15;
    static constexpr int SPACE_CHECK_MS = 500;
    static constexpr std::int64_t DEFAULT_FREE_FLOOR = 64LL << 20;

signals:
    void done(const RecordingOutcome& outcome);

protected:
    void run() override;

private:
    struct Chunk {
        QByteArray bytes;
        std::int64_t t = 0;
    };
    struct Frame {
        QImage image;
        std::int64_t t = 0;
    };

    const QString _folder;
    const QElapsedTimer _clock;
    std::atomic<std::int64_t> _free_floor;

    // The mailbox: the only state both threads touch, held only to move items in or out.
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Chunk> _audio;
    qsizetype _audio_bytes = 0;
    std::optional<Frame> _frame;
    std::optional<std::int64_t> _finish_at;
    bool _closed = false; // the thread has stopped taking media
    std::int64_t _dropped_chunks = 0;
};
