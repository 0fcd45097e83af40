/*
 * Runs a recording from the window's side. toggle_recording makes a session and starts a clock and
 * two timers; from then on received sound and pictures go into the session stamped with
 * microseconds from that clock. One timer keeps the files filled while nothing arrives, the other
 * renews the time on the status line. A recording ends by the button, with the call or with the
 * window, and its session must be finished before the files are merged or announced. When both
 * files exist, RecordingMerge joins them and reports back through _on_merge_done.
 */
#include "app/gloamwire.h"

#include <exception>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>

#include "base/error.h"
#include "base/log.h"
#include "media/camera_module.h"
#include "media/recording_merge.h"
#include "media/recording_rules.h"
#include "media/recording_session.h"

void Gloamwire::RecordingDeleter::operator()(RecordingSession* session) const {
    delete session;
}

qint64 Gloamwire::_recording_now() const {
    return _recording_clock.isValid() ? _recording_clock.nsecsElapsed() / 1000 : 0;
}

namespace {
// Doubles as a marker: _show_recording_time renews the status line only while it begins with this
// text.
const QString RECORDING_STATUS = QStringLiteral("Status: 🔴  Recording — ");
}

// Another text on the status line (a second caller ringing, a chat error) is left standing:
// the red Stop button still says a recording runs.
void Gloamwire::_show_recording_time() {
    if (!is_recording) return;
    // At 12340 ms the wait below is 1000 - 340 + 5 = 665 ms, so the next call comes at about 13005
    // ms and shows 00:13.
    const qint64 ms = _recording_now() / 1000;
    if (status_label->text().startsWith(RECORDING_STATUS))
        status_label->setText(RECORDING_STATUS + recording_elapsed_text(ms));
    // Just past the next whole second, so no second is shown twice or skipped.
    _recording_status_timer->start(int(1000 - ms % 1000) + 5);
}

void Gloamwire::_stop_recording_timers() {
    if (_recording_timer) _recording_timer->stop();
    if (_recording_status_timer) _recording_status_timer->stop();
}

void Gloamwire::toggle_recording(bool checked) {
    if (!checked) {
        is_recording = false;
        _update_media_route();
        _stop_recording_timers();
        _reset_record_button();
        // The end time is read here, so saving does not lengthen the recording. Handing the
        // session over leaves _recording null, and a new recording can begin while a merge still
        // runs.
        _save_recording(std::move(_recording), _recording_now());
        return;
    }
    try {
        const QString home = QDir::homePath();
        // A name is taken by files on disk and by recordings whose files are not written yet.
        const auto taken = [&](const QString& base) {
            const QString avi = QDir(home).filePath(base + QStringLiteral(".avi"));
            for (RecordingSession* s : {_recording.get(), _ended_recording.get()})
                if (s && s->video_path == avi) return true;
            // After a merge only the MP4 is left, so its name counts too: a recording started
            // within the same second would otherwise take the same base, and ffmpeg would
            // overwrite the file.
            return QFileInfo::exists(avi) ||
                   QFileInfo::exists(QDir(home).filePath(base + QStringLiteral(".wav"))) ||
                   QFileInfo::exists(merged_path(avi));
        };
        const QString base = recording_base_name(QDateTime::currentDateTime(), taken);
        recording_filename = QDir(home).filePath(base + QStringLiteral(".avi"));
        audio_recording_filename = QDir(home).filePath(base + QStringLiteral(".wav"));
        // Creates no file yet: the first chunk or frame does, which is why the lambda above also
        // asks the sessions.
        _recording.reset(new RecordingSession(recording_filename, audio_recording_filename));
        // The writer comes from the camera library, loaded on first use: load it now, beside the
        // event loop, rather than on the GUI thread at the first frame. A failure is reported
        // when the writer is asked for.
        QThread* loader = QThread::create([] {
            // An exception that left the thread's function would end the program.
            try {
                camera_module();
            } catch (const std::exception&) {
            }
        });
        connect(loader, &QThread::finished, loader, &QObject::deleteLater);
        loader->start();
        _recording_clock.start();
        // Made and connected once, then reused: connecting again for each recording would run the
        // handler several times a tick.
        if (!_recording_timer) {
            _recording_timer = new QTimer(this);
            // 1000 / 15 gives 66 ms, a little less than a slot. The rounding does not build up,
            // since slots are counted from the time and not from ticks.
            _recording_timer->setInterval(1000 / RECORDING_FPS);
            connect(_recording_timer, &QTimer::timeout, this, [this] {
                if (_recording) _recording->catch_up(_recording_now());
            });
        }
        _recording_timer->start();
        if (!_recording_status_timer) {
            _recording_status_timer = new QTimer(this);
            _recording_status_timer->setSingleShot(true);
            // A coarse timer may fire 5% early, 50 ms in a full second, which the 5 ms of margin
            // would not cover: the same second would show again.
            _recording_status_timer->setTimerType(Qt::PreciseTimer);
            connect(_recording_status_timer, &QTimer::timeout, this, &Gloamwire::_show_recording_time);
        }
        is_recording = true;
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

bool Gloamwire::_record_audio(QByteArrayView chunk) {
    // True while nothing is recorded: only add_audio judges a chunk, and its false means bytes
    // that are not whole floats.
    if (!is_recording || !_recording) return true;
    return _recording->add_audio(chunk, _recording_now());
}

void Gloamwire::_record_frame(const QImage& image) {
    // A null picture must stop here: once the video file is open, add_frame no longer checks for
    // one and would hold it as the picture to write.
    if (!is_recording || !_recording || image.isNull()) return;
    _recording->add_frame(image, _recording_now());
}

// Called from inside the teardown: only the button is reset here, and the files are saved
// from the event loop once the teardown is over.
void Gloamwire::_end_recording_with_call() {
    if (!is_recording) return;
    is_recording = false;
    _stop_recording_timers();
    _reset_record_button();
    if (!_recording) return;
    _ended_recording = std::move(_recording);
    // Taken now, so the wait for the event loop adds nothing to the recording's length.
    _ended_at = _recording_now();
    QMetaObject::invokeMethod(
        this,
        [this] {
            // _release_recording may have finished and dropped the session before this runs.
            if (_ended_recording) _save_recording(std::move(_ended_recording), _ended_at);
        },
        Qt::QueuedConnection);
}

void Gloamwire::_reset_record_button() {
    if (!record_button) return;
    // Without the blocker setChecked would emit toggled, and a slot such as toggle_recording
    // listening to it would run a second stop.
    const QSignalBlocker blocker(record_button);
    record_button->setChecked(false);
    record_button->setText(QStringLiteral("⏺️  Record"));
    record_button->setStyleSheet(QString());
}

void Gloamwire::_save_recording(RecordingPtr session, qint64 ended_at) {
    if (!session) {
        status_label->setText(QStringLiteral("Status: Recording stopped"));
        return;
    }
    session->finish(ended_at);
    const QString video_name = QFileInfo(session->video_path).fileName();
    const QString audio_name = QFileInfo(session->audio_path).fileName();
    if (!session->audio_error().isEmpty()) {
        status_label->setText(QStringLiteral("Status: ❌  Audio save error: %1").arg(session->audio_error()));
    } else if (session->has_audio() && session->has_video()) {
        // Owned by the window, as it outlives both this call and the session; _release_recording
        // finds it among the children.
        auto* merge = new RecordingMerge(session->video_path, session->audio_path, _merge_limit_ms, this);
        connect(merge, &RecordingMerge::done, this,
                [this, merge](RecordingMerge::Outcome outcome, const QString& error) {
                    _on_merge_done(merge, int(outcome), error);
                });
        status_label->setText(QStringLiteral("Status: ⏳  Saving recording…"));
        merge->start();
    } else if (session->has_audio()) {
        status_label->setText(QStringLiteral("Status: ✅  Recording saved (audio only — no video captured)"));
        _show_recording_box(QStringLiteral("Saved: %1").arg(audio_name));
    } else if (session->has_video()) {
        status_label->setText(QStringLiteral("Status: ✅  Recording saved (video only — no audio captured)"));
        _show_recording_box(QStringLiteral("Saved: %1").arg(video_name));
    } else {
        status_label->setText(QStringLiteral("Status: Recording stopped"));
    }
}

void Gloamwire::_on_merge_done(RecordingMerge* merge, int outcome, const QString& error) {
    // This runs inside the merge's own signal, so the object is deleted later; its paths are still
    // read below.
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
    // Also reached when the MP4 was written but a source file could not be deleted, so a merged
    // file may exist here.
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
// announced, and a merge under way is given up with its source files kept.
void Gloamwire::_release_recording() {
    for (RecordingMerge* merge : findChildren<RecordingMerge*>()) {
        merge->abandon();
        merge->deleteLater();
    }
    // Ends when the call did, not now; the reset below then leaves the queued save nothing to do.
    if (_ended_recording) _ended_recording->finish(_ended_at);
    _ended_recording.reset();
    _stop_recording_timers();
    if (_recording) _recording->finish(_recording_now());
    _recording.reset();
    is_recording = false;
    _reset_record_button();
}
