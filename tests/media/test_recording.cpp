// A window's recording fed by hand, without a call: each outcome of the stop with the real
// ffmpeg, without one, and with stand-ins; a stop that does not wait for the merge; the
// window closing while a recording runs or is being merged.
#include <cmath>
#include <functional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

#include "base/audio_format.h"
#include "media/recording_merge.h"
#include "media/recording_rules.h"
#include "media/recording_writer.h"
#include "support/call_harness.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 20000;

// One chunk of a 440 Hz tone as the peer sends it.
QByteArray tone_chunk(int index) {
    std::vector<float> s(FRAMES_PER_CHUNK);
    for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
        s[i] = 0.5f * std::sin(2 * M_PI * 440 * double(index * FRAMES_PER_CHUNK + i) / SAMPLE_RATE);
    return QByteArray(reinterpret_cast<const char*>(s.data()), CHUNK_BYTES);
}

// Feeds the window for `ms` at the peer's real rates (a chunk every 60 ms, a frame every
// 1/15 s); returns the audio chunks fed.
int feed(Gloamwire& w, int ms, bool audio, bool video) {
    const QByteArray frame = jpeg_frame(320, 240, Qt::green);
    QElapsedTimer t;
    t.start();
    int chunks = 0, frames = 0;
    while (t.elapsed() < ms) {
        QByteArray payload;
        if (audio && chunks * CHUNK_MS <= t.elapsed()) payload += chunk(AUDIO_TAG, tone_chunk(chunks++));
        if (video && frames * 1000 / 15 <= t.elapsed()) {
            payload += chunk(VIDEO_TAG, frame);
            ++frames;
        }
        if (!payload.isEmpty()) w.handle_incoming_media(payload);
        spin(5); // the pace of the feed, not a wait for anything: the loop ends on the clock
    }
    return chunks;
}

QStringList recording_files() {
    return QDir::home().entryList({"GLW_Recording_*"}, QDir::Files, QDir::Name);
}

// PATH for this process while in scope.
struct SearchPath {
    explicit SearchPath(const QString& path)
        : saved(qgetenv("PATH")) {
        qputenv("PATH", path.toLocal8Bit());
    }
    ~SearchPath() { qputenv("PATH", saved); }
    QByteArray saved;
};

// A directory holding a stand-in `ffmpeg` with this shell body, and the system's programs.
QString stand_in(QTemporaryDir& dir, const QString& body) {
    QFile script(dir.filePath("ffmpeg"));
    if (!script.open(QIODevice::WriteOnly)) return {};
    script.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return dir.path();
}

QString status(Gloamwire& w) {
    return w.status_label->text();
}
const QString SAVING = QStringLiteral("Status: ⏳  Saving recording…");
const QString RECORDING = QStringLiteral("Status: 🔴  Recording — 00:00");
} // namespace

class TestRecording : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    QTemporaryDir bin;

    void start() {
        w->record_button->setEnabled(true); // as while a call's media run
        w->record_button->setChecked(true);
    }
    void stop() { w->record_button->setChecked(false); }
    QString box_text() {
        QMessageBox* box = GloamwireTestAccess::recording_box(*w);
        return box ? box->windowTitle() + "|" + box->text() : QString();
    }

private slots:
    void init() {
        for (const QString& f : recording_files())
            QVERIFY(QDir::home().remove(f));
        w = make_window(free_port(), "Rec");
        QVERIFY(w);
    }
    void cleanup() {
        if (w) w->close();
        w.reset();
    }

    // What was received decides the outcome, and the search path how the merge ends.
    void outcomes_data() {
        QTest::addColumn<bool>("audio");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("ffmpeg"); // "system", "absent", or a stand-in's body
        QTest::addColumn<QString>("final_status");
        QTest::addColumn<QString>("box");      // title|text, with {avi} {wav} {mp4} {home}
        QTest::addColumn<QStringList>("left"); // what remains: of .avi, .wav, _merged.mp4
        const QString saved = "Recording Saved|";
        QTest::newRow("nothing received") << false << false << "system"
                                          << "Status: Recording stopped"
                                          << "" << QStringList{};
        QTest::newRow("video only") << false << true << "system"
                                    << "Status: ✅  Recording saved (video only — no audio captured)"
                                    << saved + "Saved: {avi}" << QStringList{".avi"};
        QTest::newRow("audio only") << true << false << "system"
                                    << "Status: ✅  Recording saved (audio only — no video captured)"
                                    << saved + "Saved: {wav}" << QStringList{".wav"};
        QTest::newRow("merged") << true << true << "system"
                                << "Status: ✅  Recording saved (merged)"
                                << saved + "Saved: {mp4}\nLocation: {home}" << QStringList{"_merged.mp4"};
        QTest::newRow("ffmpeg absent")
            << true << true << "absent"
            << "Status: ✅  Recording saved (separate files — ffmpeg not found)"
            << saved + "Video: {avi}\nAudio: {wav}\n\nInstall ffmpeg to auto-merge."
            << QStringList{".avi", ".wav"};
        QTest::newRow("ffmpeg exits 1")
            << true << true << "exit 1"
            << "Status: ✅  Recording saved (separate files)"
            << saved + "Video: {avi}\nAudio: {wav}\n\nInstall ffmpeg to auto-merge video + audio."
            << QStringList{".avi", ".wav"};
    }
    void outcomes() {
        QFETCH(bool, audio);
        QFETCH(bool, video);
        QFETCH(QString, ffmpeg);
        QFETCH(QString, final_status);
        QFETCH(QString, box);
        QFETCH(QStringList, left);
        QTemporaryDir empty;
        std::optional<SearchPath> path;
        if (ffmpeg == "system")
            QVERIFY2(!QStandardPaths::findExecutable("ffmpeg").isEmpty(), "ffmpeg is not installed");
        else if (ffmpeg == "absent")
            path.emplace(empty.path());
        else
            path.emplace(stand_in(empty, ffmpeg) + ":" + qgetenv("PATH"));

        start();
        QCOMPARE(status(*w), RECORDING);
        QCOMPARE(w->record_button->text(), QString("⏹️  Stop Recording"));
        QCOMPARE(w->record_button->styleSheet(), QString("background-color: #cc0000;"));
        QVERIFY(recording_files().isEmpty()); // nothing is created before something arrives
        const int chunks = feed(*w, 1500, audio, video);
        stop();
        QCOMPARE(w->record_button->text(), QString("⏺️  Record"));
        QCOMPARE(w->record_button->styleSheet(), QString());
        QVERIFY(wait_until([&] { return status(*w) != SAVING; }, LIMIT));
        QCOMPARE(status(*w), final_status);

        const QString avi = QFileInfo(GloamwireTestAccess::recording_filename(*w)).fileName();
        const QString base = avi.chopped(4);
        QVERIFY(avi.startsWith("GLW_Recording_") && avi.endsWith(".avi"));
        QString expected_box = box;
        expected_box.replace("{avi}", avi)
            .replace("{wav}", base + ".wav")
            .replace("{mp4}", base + "_merged.mp4")
            .replace("{home}", QDir::homePath());
        QCOMPARE(box_text(), expected_box);
        QStringList expected_files;
        for (const QString& suffix : left)
            expected_files << base + suffix;
        expected_files.sort();
        QCOMPARE(recording_files(), expected_files);

        // What is left holds what arrived: every sample, and the video's wall-clock length.
        if (left.contains(".wav"))
            QCOMPARE(QFileInfo(QDir::home().filePath(base + ".wav")).size(),
                     44 + chunks * FRAMES_PER_CHUNK * 2);
        if (left.contains(".avi")) {
            cv::VideoCapture file(QDir::home().filePath(avi).toStdString());
            const double frames = file.get(cv::CAP_PROP_FRAME_COUNT);
            QVERIFY2(std::abs(frames - 1.5 * RECORDING_FPS) <= 3,
                     qPrintable(QString("%1 frames").arg(frames)));
        }
    }

    // The status line counts the recording's seconds while it shows the recording, leaves
    // another text standing, and the count ends with the recording.
    void status_counts_the_seconds() {
        start();
        QCOMPARE(status(*w), RECORDING);
        QVERIFY(wait_until([&] { return status(*w) == "Status: 🔴  Recording — 00:02"; }, LIMIT));
        QTimer* tick = GloamwireTestAccess::recording_status_timer(*w);
        QVERIFY(tick && tick->isActive());
        w->status_label->setText("Status: Nickname set to 'Rec'");
        QSignalSpy ticks(tick, &QTimer::timeout);
        QVERIFY(ticks.wait(LIMIT));
        QCOMPARE(status(*w), QString("Status: Nickname set to 'Rec'"));
        stop();
        QVERIFY(!tick->isActive());
        QVERIFY(wait_until([&] { return status(*w) == "Status: Recording stopped"; }, LIMIT));
    }

    // The stop returns at once and the merge runs meanwhile; one that outlives its limit is
    // killed, its partial output removed and both files kept.
    void merge_does_not_block_and_has_a_limit() {
        QTemporaryDir dir;
        SearchPath path(stand_in(dir, "exec sleep 30") + ":" + qgetenv("PATH"));
        GloamwireTestAccess::merge_limit_ms(*w) = 3000;
        start();
        feed(*w, 800, true, true);
        QElapsedTimer t;
        t.start();
        stop();
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString("the stop took %1 ms").arg(t.elapsed())));
        QCOMPARE(status(*w), SAVING);
        // The window goes on taking media while the merge runs.
        start();
        QCOMPARE(status(*w), RECORDING);
        stop();
        QVERIFY(wait_until([&] { return status(*w).startsWith("Status: ❌"); }, LIMIT));
        QCOMPARE(status(*w), QString("Status: ❌  Audio save error: ffmpeg still running after 3 s, killed"));
        QVERIFY(!GloamwireTestAccess::recording_box(*w));
        QCOMPARE(recording_files().filter(QRegularExpression("\\.(avi|wav)$")).size(), 2);
        QVERIFY(recording_files().filter("_merged").isEmpty());
    }

    // Two recordings within one second, both still being merged when the window closes: four
    // files, none overwritten, nothing announced.
    void close_while_merging_keeps_both_recordings() {
        QTemporaryDir dir;
        SearchPath path(stand_in(dir, "exec sleep 30") + ":" + qgetenv("PATH"));
        // Just past a second's turn, so both start within the same second.
        QVERIFY(wait_until([] { return QTime::currentTime().msec() < 100; }, 2000));
        start();
        feed(*w, 300, true, true);
        stop();
        const QString first = QFileInfo(GloamwireTestAccess::recording_filename(*w)).completeBaseName();
        start();
        const QString second = QFileInfo(GloamwireTestAccess::recording_filename(*w)).completeBaseName();
        feed(*w, 300, true, true);
        stop();
        QCOMPARE(status(*w), SAVING);
        QCOMPARE(second, first + "_2");
        w->close();
        QVERIFY(!GloamwireTestAccess::recording_box(*w));
        QStringList expected{first + ".avi", first + ".wav", first + "_2.avi", first + "_2.wav"};
        expected.sort();
        QCOMPARE(recording_files(), expected);
    }

    // The window closing mid-recording writes what arrived, without a merge or a box.
    void close_while_recording_saves_the_audio() {
        start();
        const int chunks = feed(*w, 1000, true, true);
        const QPointer<RecordingWriter> writer = GloamwireTestAccess::recorder(*w);
        QVERIFY(writer);
        w->close();
        QVERIFY(!GloamwireTestAccess::is_recording(*w));
        QCOMPARE(w->record_button->text(), QString("⏺️  Record"));
        QVERIFY(!w->record_button->isChecked());
        // The writer's outcome is posted before its deletion: once it is gone, the outcome was
        // handled, and a merge it started would be under way.
        QTRY_VERIFY_WITH_TIMEOUT(writer.isNull(), LIMIT);
        QVERIFY(w->findChildren<RecordingMerge*>().isEmpty());
        QVERIFY(!GloamwireTestAccess::recording_box(*w));
        const QString base = QFileInfo(GloamwireTestAccess::recording_filename(*w)).completeBaseName();
        QCOMPARE(recording_files(), QStringList({base + ".avi", base + ".wav"}));
        QCOMPARE(QFileInfo(QDir::home().filePath(base + ".wav")).size(), 44 + chunks * FRAMES_PER_CHUNK * 2);
    }
};

GLW_TEST_MAIN(TestRecording)
#include "test_recording.moc"
