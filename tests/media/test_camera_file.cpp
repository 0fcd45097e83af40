// A video file offered as a camera: listed first as "File: {name}", a file that cannot serve
// is said so and left out, and a call sends the file's pictures, over and over past its end.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "support/call_harness.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_main.h"
#include "ui/video_widget.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 20000;

bool is_red(const QColor& c) {
    return c.red() > 150 && c.green() < 90 && c.blue() < 90;
}
bool is_blue(const QColor& c) {
    return c.blue() > 150 && c.red() < 90 && c.green() < 90;
}
} // namespace

class TestCameraFile : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString flip; // 8 red frames, then 8 blue ones, at 15 fps: about a second

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        flip = dir.filePath("flip.avi");
        cv::VideoWriter writer(flip.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15,
                               cv::Size(160, 120));
        QVERIFY(writer.isOpened());
        for (int i = 0; i < 16; ++i)
            writer.write(cv::Mat(120, 160, CV_8UC3, i < 8 ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 0, 0)));
        writer.release();
    }
    void cleanup() { set_camera_file({}); }

    // Listed first, so it is the default, and the camera test reads a picture from it.
    void listed_and_tested() {
        set_camera_file(QFile::encodeName(flip).toStdString());
        QCOMPARE(file_camera_label(), QString("File: flip.avi"));
        HardwareManager hw(true);
        hw.detect_cameras();
        QCOMPARE(hw.cameras.value(1), QString("File: flip.avi"));
        QCOMPARE(hw.selected_camera, QString("File: flip.avi"));
        QCOMPARE(hw.test_camera(), HardwareManager::TestResult(true, "Camera OK"));

        set_camera_file({});
        hw.detect_cameras();
        QVERIFY(!hw.cameras.contains("File: flip.avi"));
    }

    // What start-up says of a file that cannot serve; one that is no video passes that check
    // and is left out of the list by detection, with a line that says why.
    void unusable_files_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("problem"); // empty: the start-up check lets it pass
        QTest::newRow("missing") << "gone.avi"
                                 << "no such file";
        QTest::newRow("a folder") << "folder.avi"
                                  << "not a file";
        QTest::newRow("not a video") << "notes.avi"
                                     << "";
    }
    void unusable_files() {
        QFETCH(QString, name);
        QFETCH(QString, problem);
        QVERIFY(QDir(dir.path()).mkpath("folder.avi"));
        QFile notes(dir.filePath("notes.avi"));
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("not a video\n") > 0);
        notes.close();
        const QString path = dir.filePath(name);
        QCOMPARE(camera_file_problem(path).value_or(QString()), problem);
        if (!problem.isEmpty()) return;

        set_camera_file(QFile::encodeName(path).toStdString());
        StdoutCapture log;
        HardwareManager hw(true);
        hw.detect_cameras();
        QVERIFY(!hw.cameras.contains("File: " + name));
        QVERIFY2(log.has_line("✗ Camera file " + path + ": no picture could be read from it"),
                 qPrintable(log.text()));
    }

    // Through the camera list of a real window and a call over loopback: the peer sees the
    // file's red, then its blue, then red again once the file has started over.
    void a_call_plays_the_file_in_a_loop() {
        set_camera_file(QFile::encodeName(flip).toStdString());
        const int port_a = free_port(), port_b = free_port();
        auto alice = make_window(port_a, "Alice");
        auto bob = make_window(port_b, "Bob");
        QVERIFY(alice && bob);
        QVERIFY(alice->camera_combo->findText("File: flip.avi") >= 0);
        QCOMPARE(alice->camera_combo->currentText(), QString("File: flip.avi"));
        choose_devices(*alice, "File: flip.avi", NO_MICROPHONE, NO_SPEAKER);
        choose_devices(*bob, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
        set_field(alice->peer_ip_input, "127.0.0.1");
        set_field(alice->peer_port_input, QString::number(port_b));
        QTest::mouseClick(alice->connect_button, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return prompt_button(*bob, "Accept") != nullptr; }, LIMIT));
        QTest::mouseClick(prompt_button(*bob, "Accept"), Qt::LeftButton);
        const auto shows = [&](bool (*colour)(const QColor&)) {
            return wait_until([&] { return colour(centre_of(bob->video_display)); }, LIMIT);
        };
        QVERIFY(shows(is_red));
        QVERIFY(shows(is_blue));
        QVERIFY(shows(is_red));
        QVERIFY(shows(is_blue));
        alice->close();
        bob->close();
    }
};

GLW_TEST_MAIN(TestCameraFile)
#include "test_camera_file.moc"
