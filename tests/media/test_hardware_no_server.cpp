// The inventory on a machine with no sound server and no camera: every list is its
// placeholder, and the tests refuse the placeholders without touching a device.
#include <memory>

#include <QFile>
#include <QPointer>

#include <opencv2/videoio.hpp>

#include "media/audio_playback.h"
#include "media/camera_source.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"
#include "support/stdout_capture.h"
#include "support/test_main.h"

class TestHardwareNoServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // ALSA's default is the pulse plugin, as with the test server, but nothing listens.
        const QString conf = qEnvironmentVariable("HOME") + "/asound.conf";
        QFile file(conf);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("pcm.!default { type pulse }\n");
        file.close();
        qputenv("ALSA_CONFIG_PATH", conf.toLocal8Bit());
        qputenv("PULSE_SERVER", ("unix:" + qEnvironmentVariable("HOME") + "/no-such-socket").toLocal8Bit());
    }

    void lists_are_placeholders_and_tests_refuse_them() {
        // What PortAudio itself sees here.
        QVERIFY(audio_devices().empty());

        int camera_opens = 0;
        set_camera_opener([&](int, int) {
            ++camera_opens;
            return std::unique_ptr<cv::VideoCapture>();
        });
        HardwareManager hw;
        const int probes = camera_opens;
        QCOMPARE(probes, 4);
        QCOMPARE(hw.cameras, QStringList{NO_CAMERA});
        QCOMPARE(hw.mics, QStringList{NO_MICROPHONE});
        QCOMPARE(hw.speakers, QStringList{NO_SPEAKER});
        QCOMPARE(hw.selected_camera, NO_CAMERA);
        QCOMPARE(hw.selected_mic, NO_MICROPHONE);
        QCOMPARE(hw.selected_speaker, NO_SPEAKER);

        QCOMPARE(hw.test_camera(), HardwareManager::TestResult(false, "No camera selected"));
        QCOMPARE(hw.test_microphone(), HardwareManager::TestResult(false, "No microphone selected"));
        QCOMPARE(hw.test_speaker(), HardwareManager::TestResult(false, "No speaker selected"));
        QCOMPARE(camera_opens, probes);
        set_camera_opener({});
    }

    void device_tests_without_devices_report_portaudio() {
        // A stale choice with nothing to play on: no match, and no default output either.
        HardwareManager hw;
        hw.speakers.append("Old Speaker");
        hw.select_speaker("Old Speaker");
        const auto [ok, message] = hw.test_speaker();
        QVERIFY(!ok);
        QCOMPARE(message, QString("Device unavailable"));

        hw.mics.append("Old Mic");
        hw.select_mic("Old Mic");
        QCOMPARE(hw.test_microphone(), HardwareManager::TestResult(false, "Microphone not found: Old Mic"));

        // The player goes by the same rule, and says so rather than naming device -1.
        glw::test::StdoutCapture capture;
        QPointer<AudioPlayback> player = new AudioPlayback(hw.selected_speaker);
        player->start();
        QTRY_VERIFY_WITH_TIMEOUT(capture.text().contains("thread idle"), 10000);
        player->stop();
        QVERIFY(player->wait(10000));
        const QString log = capture.take();
        QVERIFY2(log.contains("Speaker init error: Device unavailable"), qPrintable(log));
        QVERIFY2(!log.contains("default output device"), qPrintable(log));
    }
};

GLW_TEST_MAIN(TestHardwareNoServer)
#include "test_hardware_no_server.moc"
