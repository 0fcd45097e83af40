// The inventory's microphones and speakers and their tests against the private sound server:
// a sine source, a silent source and a null sink whose monitor we record.
#include <algorithm>
#include <cmath>

#include <QFileInfo>

#include <portaudio.h>

#include "media/audio_system.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"
#include "support/media_fixture.h"
#include "support/test_main.h"

using glw::test::float_samples;
using glw::test::SERVER_MICS;
using glw::test::SERVER_SPEAKERS;

namespace {

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float s : samples)
        p = std::max(p, std::fabs(s));
    return p;
}

double level_of(const QString& message) {
    // "Mic OK (avg level: 0.12345)"
    const qsizetype colon = message.indexOf(": ");
    return message.mid(colon + 2, message.size() - colon - 3).toDouble();
}

} // namespace

class TestHardwareAudio : public QObject {
    Q_OBJECT

    glw::test::SoundServer server;

    // Records the null sink's monitor around `play`, once parec is really delivering.
    void capture_around(const std::function<void()>& play, bool expect_signal, std::vector<float>& captured) {
        const QString path = server.dir() + "/capture.raw";
        QVERIFY(server.start_capture());
        // The monitor delivers silence while nothing plays, so a growing file means recording.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 3200, 10000);
        play();
        if (expect_signal) {
            // Wait for the tone to come through, then for its end.
            QTRY_VERIFY_WITH_TIMEOUT(peak(float_samples(read_file(path))) > 0.1f, 10000);
        }
        QTest::qWait(1000); // the capture's tail, past the tone's end
        captured = float_samples(server.stop_capture());
    }
    static QByteArray read_file(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void initTestCase() {
        // As at a user's start: no level set, so detection silences OpenCV itself.
        qunsetenv("OPENCV_LOG_LEVEL");
        QVERIFY(server.start());
    }

    // A source is never offered as a speaker nor a sink as a microphone, though PortAudio reports
    // channels both ways for each; with no choice made, the system's defaults are selected.
    void lists_what_takes_a_stream_default_selected() {
        HardwareManager hw;
        QCOMPARE(hw.mics, QStringList{NO_MICROPHONE} + SERVER_MICS);
        QCOMPARE(hw.speakers, QStringList{NO_SPEAKER} + SERVER_SPEAKERS);
        QCOMPARE(hw.selected_mic, QString("default"));
        QCOMPARE(hw.selected_speaker, QString("default"));
        const auto [ok, message] = hw.test_speaker();
        QVERIFY2(ok, qPrintable(message));

        // A rebuild starts from the placeholder again and discards the earlier choice.
        hw.select_mic("silent_source");
        hw.detect_microphones();
        QCOMPARE(hw.mics, QStringList{NO_MICROPHONE} + SERVER_MICS);
        QCOMPARE(hw.selected_mic, QString("default"));

        GLW_SKIP_WITH_A_REAL_CAMERA();
        QCOMPARE(hw.cameras, QStringList{NO_CAMERA});
        QCOMPARE(hw.selected_camera, NO_CAMERA);
    }

    void live_name_search() {
        QCOMPARE(find_input_device("silent_source"), std::optional<int>(1));
        QCOMPARE(find_output_device("null_sink"), std::optional<int>(2));
        QCOMPARE(find_input_device("Built-in Microphone"), std::optional<int>());
    }

    void microphone_test_records_the_selected_device_data() {
        QTest::addColumn<QString>("mic");
        QTest::addColumn<bool>("tone");
        QTest::newRow("sine") << "sine_source" << true;
        // The system default input is the sine: silence here proves the selection is used.
        QTest::newRow("silence") << "silent_source" << false;
    }
    void microphone_test_records_the_selected_device() {
        QFETCH(QString, mic);
        QFETCH(bool, tone);
        HardwareManager hw;
        hw.select_mic(mic);
        QCOMPARE(hw.selected_mic, mic);
        const auto [ok, message] = hw.test_microphone();
        QVERIFY2(ok, qPrintable(message));
        QVERIFY2(message.startsWith("Mic OK (avg level: ") && message.endsWith(")"), qPrintable(message));
        if (tone) {
            QVERIFY2(level_of(message) > 0.01, qPrintable(message));
        } else {
            QCOMPARE(message, QString("Mic OK (avg level: 0.00000)"));
        }
    }

    void microphone_test_without_a_matching_device_fails() {
        HardwareManager hw;
        hw.mics.append("Vanished Mic");
        hw.select_mic("Vanished Mic");
        const auto [ok, message] = hw.test_microphone();
        QVERIFY(!ok);
        QCOMPARE(message, QString("Microphone not found: Vanished Mic"));
    }

    void speaker_test_beeps_on_the_null_sink() {
        HardwareManager hw;
        hw.select_speaker("null_sink");
        HardwareManager::TestResult result;
        std::vector<float> captured;
        capture_around([&] { result = hw.test_speaker(); }, true, captured);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(result.first, qPrintable(result.second));
        QCOMPARE(result.second, QString("Beep played!"));

        // Only the stretch that carries the tone counts.
        const auto loud = [](float s) { return std::fabs(s) > 0.05f; };
        const auto first = std::find_if(captured.begin(), captured.end(), loud);
        const auto last = std::find_if(captured.rbegin(), captured.rend(), loud).base();
        QVERIFY(first < last);
        const std::size_t count = last - first;
        // 0.3 s at 16 kHz, give or take the edges of the tone.
        QVERIFY2(count > 4000 && count < 5600, qPrintable(QString::number(count)));
        const double frequency = glw::test::dominant_frequency(&*first, count, 16000);
        QVERIFY2(std::fabs(frequency - 440.0) < 10.0, qPrintable(QString::number(frequency)));
        QVERIFY2(std::fabs(peak(captured) - 0.3f) < 0.05f, qPrintable(QString::number(peak(captured))));
    }

    void speaker_test_elsewhere_leaves_the_null_sink_silent() {
        // silent_source's playback side is a monitor, which takes no sound; no box offers it, but
        // a choice stored by hand may name it. The test must fail with PortAudio's text and play
        // nothing: a test on the default device instead would beep on the null sink.
        HardwareManager hw;
        hw.speakers.append("silent_source");
        hw.select_speaker("silent_source");
        HardwareManager::TestResult result;
        std::vector<float> captured;
        capture_around([&] { result = hw.test_speaker(); }, false, captured);
        if (QTest::currentTestFailed()) return;
        QVERIFY(!result.first);
        QVERIFY2(result.second.startsWith(pa_error_text(paUnanticipatedHostError)),
                 qPrintable(result.second));
        QVERIFY(!captured.empty());
        QCOMPARE(peak(captured), 0.0f);
    }

    void speaker_test_falls_back_to_the_default_output() {
        HardwareManager hw;
        hw.speakers.append("Unplugged Speaker");
        hw.select_speaker("Unplugged Speaker");
        HardwareManager::TestResult result;
        // The default output is the null sink.
        std::vector<float> captured;
        capture_around([&] { result = hw.test_speaker(); }, true, captured);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(result.first, qPrintable(result.second));
        QVERIFY(peak(captured) > 0.2f);
    }
};

GLW_TEST_MAIN(TestHardwareAudio)
#include "test_hardware_audio.moc"
