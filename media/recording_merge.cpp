/*
 * Runs ffmpeg as a child process and turns the way it ends into one outcome. start either queues
 * NotFound or starts the process with a time limit; the end of the process leads to _on_finished,
 * and every outcome passes through _finish, which reports the first and ignores the rest.
 */
#include "media/recording_merge.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "media/recording_rules.h"

// The :: picks the free function over the member of the same name. video_path is declared before
// merged_path, so it is already set when the name is derived.
RecordingMerge::RecordingMerge(QString video, QString audio, int limit_ms, QObject* parent)
    : QObject(parent)
    , video_path(std::move(video))
    , audio_path(std::move(audio))
    , merged_path(::merged_path(video_path)) {
    _limit.setSingleShot(true);
    _limit.setInterval(limit_ms);
    connect(&_limit, &QTimer::timeout, this, [this] {
        if (_process.state() == QProcess::NotRunning) return;
        // The kill still ends in _on_finished, where this flag tells it from a failure of ffmpeg's
        // own.
        _timed_out = true;
        _process.kill();
    });
    connect(&_process, &QProcess::finished, this, &RecordingMerge::_on_finished);
    connect(&_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Every other error is followed by `finished`, which reports it.
        if (error == QProcess::FailedToStart)
            _finish(Outcome::Error, QStringLiteral("cannot start ffmpeg: %1").arg(_process.errorString()));
    });
}

void RecordingMerge::start() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (program.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this] { _finish(Outcome::NotFound); }, Qt::QueuedConnection);
        return;
    }
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.setStandardErrorFile(QProcess::nullDevice());
    _process.setStandardInputFile(QProcess::nullDevice());
    _limit.start();
    _process.start(program, {QStringLiteral("-y"), QStringLiteral("-i"), video_path, QStringLiteral("-i"),
                             audio_path, QStringLiteral("-c:v"), QStringLiteral("copy"),
                             QStringLiteral("-c:a"), QStringLiteral("aac"), merged_path});
}

RecordingMerge::~RecordingMerge() {
    abandon();
}

void RecordingMerge::abandon() {
    // Also silences a NotFound that start has queued but not yet delivered.
    _reported = true;
    _limit.stop();
    // Must precede the kill: waitForFinished can emit finished, which would run _on_finished in
    // the middle of the close.
    disconnect(&_process, nullptr, this, nullptr);
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(2000);
        QFile::remove(merged_path);
    }
}

void RecordingMerge::_on_finished(int exit_code, QProcess::ExitStatus status) {
    _limit.stop();
    if (_timed_out) {
        QFile::remove(merged_path); // cut short: not a playable file
        _finish(Outcome::Error,
                QStringLiteral("ffmpeg still running after %1 s, killed").arg(_limit.interval() / 1000.0));
        return;
    }
    if (status != QProcess::NormalExit || exit_code != 0) {
        _finish(Outcome::Failed);
        return;
    }
    // Reached only after a clean exit, so the sources go once the MP4 is complete. A failure on
    // the video leaves the audio file undeleted as well.
    for (const QString& path : {video_path, audio_path}) {
        QFile file(path);
        if (!file.remove()) {
            _finish(
                Outcome::Error,
                QStringLiteral("cannot delete %1: %2").arg(QFileInfo(path).fileName(), file.errorString()));
            return;
        }
    }
    _finish(Outcome::Merged);
}

void RecordingMerge::_finish(Outcome outcome, const QString& error) {
    if (_reported) return;
    _reported = true;
    emit done(outcome, error);
}
