#include "media/recording_writer.h"

#include <chrono>
#include <exception>
#include <vector>

#include <QStorageInfo>

#include "base/error.h"
#include "base/log.h"
#include "media/camera_module.h"
#include "media/recording_session.h"

RecordingWriter::RecordingWriter(QString video, QString audio, QString folder, QElapsedTimer clock,
                                 std::int64_t free_floor_bytes)
    : video_path(std::move(video))
    , audio_path(std::move(audio))
    , _folder(std::move(folder))
    , _clock(clock)
    , _free_floor(free_floor_bytes) {
    qRegisterMetaType<RecordingOutcome>();
    setObjectName(QStringLiteral("recording writer"));
}

RecordingWriter::~RecordingWriter() {
    // Dropped while running only at the process's end; the thread must not outlive its object.
    if (isRunning()) {
        finish();
        wait();
    }
}

bool RecordingWriter::add_audio(QByteArrayView chunk) {
    if (chunk.size() % qsizetype(sizeof(float)) != 0) return false;
    const std::int64_t t = now_us();
    {
        std::lock_guard guard(_lock);
        if (_closed || _finish_at) return true;
        _audio.push_back({chunk.toByteArray(), t});
        _audio_bytes += chunk.size();
        // A writer this far behind has lost the sound's time anyway; memory stays bounded.
        while (_audio_bytes > AUDIO_BOUND_BYTES && !_audio.empty()) {
            _audio_bytes -= _audio.front().bytes.size();
            _audio.pop_front();
            ++_dropped_chunks;
        }
    }
    _wake.notify_one();
    return true;
}

void RecordingWriter::add_frame(const QImage& image) {
    if (image.isNull()) return;
    // Shared, not copied: neither side changes the picture. One not yet taken is let go of
    // outside the lock: freeing a large picture is not quick.
    std::optional<Frame> replaced = Frame{image, now_us()};
    {
        std::lock_guard guard(_lock);
        if (_closed || _finish_at) return;
        _frame.swap(replaced);
    }
    _wake.notify_one();
}

void RecordingWriter::finish() {
    const std::int64_t t = now_us();
    {
        std::lock_guard guard(_lock);
        if (!_finish_at) _finish_at = t;
    }
    _wake.notify_one();
}

void RecordingWriter::run() {
    // The writer comes from the camera library, loaded on first use: here, before the first
    // frame needs it. A failure is reported when the writer is asked for.
    try {
        camera_module();
    } catch (const std::exception&) {
    }
    RecordingSession session(video_path, audio_path);
    QStorageInfo storage(_folder);
    QElapsedTimer since_check;
    QString stop_reason;
    std::int64_t end_at = 0;
    while (true) {
        std::vector<Chunk> chunks;
        std::optional<Frame> frame;
        std::optional<std::int64_t> finish_at;
        {
            std::unique_lock lock(_lock);
            _wake.wait_for(lock, std::chrono::milliseconds(PASS_MS),
                           [this] { return _finish_at || _frame || !_audio.empty(); });
            chunks.assign(std::make_move_iterator(_audio.begin()), std::make_move_iterator(_audio.end()));
            _audio.clear();
            _audio_bytes = 0;
            frame.swap(_frame);
            finish_at = _finish_at;
        }
        // In arrival order, so the recording's clock starts with whichever came first.
        std::size_t next = 0;
        for (; next < chunks.size() && (!frame || chunks[next].t <= frame->t); ++next)
            session.add_audio(chunks[next].bytes, chunks[next].t);
        if (frame) session.add_frame(frame->image, frame->t);
        frame.reset(); // the picture's memory goes back before the next pass
        for (; next < chunks.size(); ++next)
            session.add_audio(chunks[next].bytes, chunks[next].t);
        if (finish_at) {
            end_at = *finish_at;
            break;
        }
        session.catch_up(now_us());

        if (!session.audio_error().isEmpty())
            stop_reason = session.audio_error();
        else if (!session.video_error().isEmpty())
            stop_reason = session.video_error();
        if (!since_check.isValid() || since_check.elapsed() >= SPACE_CHECK_MS) {
            since_check.start();
            storage.refresh();
            if (storage.isValid() && storage.bytesAvailable() < _free_floor.load())
                stop_reason = QStringLiteral("the disk is full");
        }
        if (!stop_reason.isEmpty()) {
            end_at = now_us();
            break;
        }
    }
    std::int64_t dropped = 0;
    {
        std::lock_guard guard(_lock);
        _closed = true;
        _audio.clear();
        _frame.reset();
        dropped = _dropped_chunks;
    }
    if (!stop_reason.isEmpty()) log_line(QStringLiteral("✗ Recording stopped: %1").arg(stop_reason));
    session.finish(end_at);
    if (dropped > 0)
        log_line(QStringLiteral("⚠ Recording: %1 received sound chunks dropped while the writer was behind")
                     .arg(dropped));
    RecordingOutcome outcome;
    outcome.video_path = video_path;
    outcome.audio_path = audio_path;
    outcome.has_audio = session.has_audio();
    outcome.has_video = session.has_video();
    outcome.audio_error = session.audio_error();
    outcome.stop_reason = stop_reason;
    emit done(outcome);
}
