#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

// Joins a recording's video and audio files into one MP4 with `ffmpeg`, without waiting for it:
// the outcome comes back through `done`. On success the two source files are deleted.
class RecordingMerge : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        Merged,   // the merged file is written and the sources deleted
        Failed,   // ffmpeg ran and ended with another status: both files stay
        NotFound, // no ffmpeg on the search path: both files stay
        Error,    // it could not be started, ran past the limit, or a file could not be deleted
    };
    Q_ENUM(Outcome)

    RecordingMerge(QString video_path, QString audio_path, int limit_ms, QObject* parent = nullptr);
    // Abandons a merge still running, so a window being destroyed hears nothing from it.
    ~RecordingMerge() override;

    // Reports at the earliest from the event loop, so a caller always sees `done` after this.
    void start();
    // For the window's close: ffmpeg is killed, its partial output removed, the sources kept,
    // and nothing is reported.
    void abandon();

    const QString video_path;
    const QString audio_path;
    const QString merged_path;

signals:
    void done(RecordingMerge::Outcome outcome, const QString& error);

private:
    void _finish(Outcome outcome, const QString& error = {});
    void _on_finished(int exit_code, QProcess::ExitStatus status);

    QProcess _process;
    QTimer _limit;
    bool _timed_out = false;
    bool _reported = false;
};
