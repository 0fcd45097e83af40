#include "ui/gloamwire.h"

#include <algorithm>
#include <exception>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include "base/error.h"
#include "base/log.h"
#include "media/recording_merge.h"
#include "media/recording_rules.h"
#include "media/recording_writer.h"

qint64 Gloamwire::_recording_now() const {
    return _recording_clock.isValid() ? _recording_clock.nsecsElapsed() / 1000 : 0;
}

namespace {
const QString RECORDING_STATUS = QStringLiteral("Status: 🔴  Recording — ");
}

// Another text on the status line (a second caller ringing, a chat error) is left standing:
// the red Stop button still says a recording runs.
void Gloamwire::_show_recording_time() {
    if (!_is_recording) return;
    const qint64 ms = _recording_now() / 1000;
    if (status_label->text().startsWith(RECORDING_STATUS))
        status_label->setText(RECORDING_STATUS + recording_elapsed_text(ms));
    // Just past the next whole second, so no second is shown twice or skipped.
    _recording_status_timer->start(int(1000 - ms % 1000) + 5);
}

void Gloamwire::_stop_recording_timers() {
    if (_recording_status_timer) _recording_status_timer->stop();
}

void Gloamwire::toggle_recording(bool checked) {
    if (!checked) {
        _is_recording = false;
        _update_media_route();
        _stop_recording_timers();
        _reset_record_button();
        if (!_recorder) {
            status_label->setText(QStringLiteral("Status: Recording stopped"));
            return;
        }
        // The outcome comes back from the writer once its files are complete.
        status_label->setText(QStringLiteral("Status: ⏳  Saving recording…"));
        _finish_recorder();
        return;
    }
    try {
        const QString home = QDir::homePath();
        // A name is taken by files on disk and by recordings whose files are not complete yet.
        const auto taken = [&](const QString& base) {
            const QString avi = QDir(home).filePath(base + QStringLiteral(".avi"));
            if (_recorder && _recorder->video_path == avi) return true;
            for (const QPointer<RecordingWriter>& w : _finishing_recordings)
                if (w && w->video_path == avi) return true;
            return QFileInfo::exists(avi) ||
                   QFileInfo::exists(QDir(home).filePath(base + QStringLiteral(".wav"))) ||
                   QFileInfo::exists(merged_path(avi));
        };
        const QString base = recording_base_name(QDateTime::currentDateTime(), taken);
        _recording_filename = QDir(home).filePath(base + QStringLiteral(".avi"));
        _audio_recording_filename = QDir(home).filePath(base + QStringLiteral(".wav"));
        _recording_clock.start();
        auto* writer = new RecordingWriter(_recording_filename, _audio_recording_filename, home,
                                           _recording_clock, _recording_free_floor);
        connect(writer, &QThread::finished, writer, &QObject::deleteLater);
        connect(writer, &RecordingWriter::done, this,
                [this, writer](const RecordingOutcome& outcome) { _on_recording_written(writer, outcome); });
        _recorder = writer;
        writer->start();
        if (!_recording_status_timer) {
            _recording_status_timer = new QTimer(this);
            _recording_status_timer->setSingleShot(true);
            _recording_status_timer->setTimerType(Qt::PreciseTimer);
            connect(_recording_status_timer, &QTimer::timeout, this, &Gloamwire::_show_recording_time);
        }
        _is_recording = true;
        _update_media_route();
        record_button->setText(QStringLiteral("⏹️  Stop Recording"));
        record_button->setStyleSheet(QStringLiteral("background-color: #cc0000;"));
        status_label->setText(RECORDING_STATUS + recording_elapsed_text(0));
        _show_recording_time();
    } catch (const std::exception& e) {
        record_button->setChecked(false);
        status_label->setText(QStringLiteral("Status: ❌  Recording error: %1").arg(error_message(e)));
    }
}

void Gloamwire::_set_recording_free_floor(qint64 bytes) {
    _recording_free_floor = bytes;
    if (_recorder) _recorder->set_free_floor(bytes);
}

bool Gloamwire::_record_audio(QByteArrayView chunk) {
    if (!_is_recording || !_recorder) return true;
    return _recorder->add_audio(chunk);
}

void Gloamwire::_record_frame(const QImage& image) {
    if (!_is_recording || !_recorder || image.isNull()) return;
    _recorder->add_frame(image);
}

void Gloamwire::_finish_recorder() {
    if (!_recorder) return;
    _recorder->finish();
    _finishing_recordings.push_back(_recorder);
    _recorder.clear();
}

// Called from inside the teardown: only the button is reset here. The writer's outcome is a
// queued signal, so the files are announced from the event loop once the teardown is over.
void Gloamwire::_end_recording_with_call() {
    if (!_is_recording) return;
    _is_recording = false;
    _stop_recording_timers();
    _reset_record_button();
    _finish_recorder();
}

void Gloamwire::_on_recording_written(RecordingWriter* writer, const RecordingOutcome& outcome) {
    // One the close sequence has let go of is not announced.
    const auto finishing = std::find(_finishing_recordings.begin(), _finishing_recordings.end(), writer);
    if (finishing == _finishing_recordings.end() && writer != _recorder.data()) return;
    std::erase_if(_finishing_recordings,
                  [writer](const QPointer<RecordingWriter>& w) { return !w || w.data() == writer; });
    if (writer == _recorder.data()) {
        // It stopped by itself: the recording ends here, as by Stop, without a merge: the files
        // stay as written, and an ffmpeg run would want the space the disk does not have.
        _recorder.clear();
        _is_recording = false;
        _update_media_route();
        _stop_recording_timers();
        _reset_record_button();
    }
    if (!outcome.stop_reason.isEmpty()) {
        status_label->setText(QStringLiteral("Status: ❌  Recording stopped: %1").arg(outcome.stop_reason));
        return;
    }
    _save_recording(outcome);
}

void Gloamwire::_reset_record_button() {
    if (!record_button) return;
    const QSignalBlocker blocker(record_button);
    record_button->setChecked(false);
    record_button->setText(QStringLiteral("⏺️  Record"));
    record_button->setStyleSheet(QString());
}

void Gloamwire::_save_recording(const RecordingOutcome& session) {
    const QString video_name = QFileInfo(session.video_path).fileName();
    const QString audio_name = QFileInfo(session.audio_path).fileName();
    if (!session.audio_error.isEmpty()) {
        status_label->setText(QStringLiteral("Status: ❌  Audio save error: %1").arg(session.audio_error));
    } else if (session.has_audio && session.has_video) {
        auto* merge = new RecordingMerge(session.video_path, session.audio_path, _merge_limit_ms, this);
        connect(merge, &RecordingMerge::done, this,
                [this, merge](RecordingMerge::Outcome outcome, const QString& error) {
                    _on_merge_done(merge, int(outcome), error);
                });
        status_label->setText(QStringLiteral("Status: ⏳  Saving recording…"));
        merge->start();
    } else if (session.has_audio) {
        status_label->setText(QStringLiteral("Status: ✅  Recording saved (audio only — no video captured)"));
        _show_recording_box(QStringLiteral("Saved: %1").arg(audio_name));
    } else if (session.has_video) {
        status_label->setText(QStringLiteral("Status: ✅  Recording saved (video only — no audio captured)"));
        _show_recording_box(QStringLiteral("Saved: %1").arg(video_name));
    } else {
        status_label->setText(QStringLiteral("Status: Recording stopped"));
    }
}

void Gloamwire::_on_merge_done(RecordingMerge* merge, int outcome, const QString& error) {
    merge->deleteLater();
    const QString video_name = QFileInfo(merge->video_path).fileName();
    const QString audio_name = QFileInfo(merge->audio_path).fileName();
    switch (RecordingMerge::Outcome(outcome)) {
    case RecordingMerge::Outcome::Merged:
        status_label->setText(QStringLiteral("Status: ✅  Recording saved (merged)"));
        _show_recording_box(QStringLiteral("Saved: %1\nLocation: %2")
                                .arg(QFileInfo(merge->merged_path).fileName(), QDir::homePath()));
        break;
    case RecordingMerge::Outcome::Failed:
        status_label->setText(QStringLiteral("Status: ✅  Recording saved (separate files)"));
        _show_recording_box(
            QStringLiteral("Video: %1\nAudio: %2\n\nInstall ffmpeg to auto-merge video + audio.")
                .arg(video_name, audio_name));
        break;
    case RecordingMerge::Outcome::NotFound:
        status_label->setText(
            QStringLiteral("Status: ✅  Recording saved (separate files — ffmpeg not found)"));
        _show_recording_box(QStringLiteral("Video: %1\nAudio: %2\n\nInstall ffmpeg to auto-merge.")
                                .arg(video_name, audio_name));
        break;
    case RecordingMerge::Outcome::Error:
        status_label->setText(QStringLiteral("Status: ❌  Audio save error: %1").arg(error));
        break;
    }
}

// Opened rather than run, so that neither the call's media nor a test waits on the box.
void Gloamwire::_show_recording_box(const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Recording Saved"), text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    _recording_box = box;
    box->open();
}

// The recording's part of the close sequence: both files are completed, nothing is merged or
// announced, and a merge under way is given up with its source files kept. The writers get a
// bounded time between them to complete their files; one still writing after that is left to
// the process's end.
void Gloamwire::_release_recording() {
    for (RecordingMerge* merge : findChildren<RecordingMerge*>()) {
        merge->abandon();
        merge->deleteLater();
    }
    _stop_recording_timers();
    _finish_recorder();
    _is_recording = false;
    _reset_record_button();
    QDeadlineTimer deadline(RECORDING_CLOSE_WAIT_MS);
    for (const QPointer<RecordingWriter>& writer : _finishing_recordings) {
        if (!writer) continue;
        disconnect(writer, &RecordingWriter::done, this, nullptr);
        if (!writer->wait(deadline))
            log_line(QStringLiteral("⚠ Recording: %1 still being written as the window closes")
                         .arg(QFileInfo(writer->video_path).fileName()));
    }
    _finishing_recordings.clear();
}
