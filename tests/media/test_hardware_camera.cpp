// Camera detection and the camera test through the camera seam, fed by a small video file
// since these machines have no camera.
#include <memory>
#include <set>

#include <QTemporaryDir>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include "media/camera_module.h"
#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "support/media_fixture.h"
#include "support/test_main.h"

namespace {

// One call of the camera opener: the device index and the capture backend that were asked for.
struct Open {
    int index;
    int api;
};

} // namespace

// Makes the optional known to Qt's meta-type system, so that the camera_test table can hold it in
// a column and QFETCH can read it back.
Q_DECLARE_METATYPE(std::optional<int>)

class TestHardwareCamera : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string video;
    std::vector<Open> opens;

    // An opener that shows `video` for the given indices and records every open.
    void feed(std::set<int> indices, bool at_end = false) {
        opens.clear();
        // The lambda copies indices and at_end because they end with this call, but reaches opens
        // and video through this, so it must not stay installed longer than the test object lives.
        set_camera_opener([this, indices, at_end](int index, int api) -> std::unique_ptr<cv::VideoCapture> {
            // Recorded before the index check, so refused opens count as well.
            opens.push_back({index, api});
            if (!indices.count(index)) return nullptr;
            // The file is read through FFmpeg whatever backend was asked for; api is only
            // recorded.
            auto cap = std::make_unique<cv::VideoCapture>(video, cv::CAP_FFMPEG);
            // Seeks past the last of the three frames, giving a capture that is open but has no
            // frame left to read.
            if (at_end) cap->set(cv::CAP_PROP_POS_FRAMES, cap->get(cv::CAP_PROP_FRAME_COUNT));
            return cap;
        });
    }

private slots:
    void initTestCase() {
        // As at a user's start: no level set, so detection silences OpenCV itself.
        qunsetenv("OPENCV_LOG_LEVEL");
        QVERIFY(dir.isValid());
        video = (dir.path() + "/camera.avi").toStdString();
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15, cv::Size(160, 120));
        QVERIFY(writer.isOpened());
        for (int i = 0; i < 3; ++i)
            writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(40 * i, 90, 200)));
        // Finishes the file, so that the captures opened later can read it.
        writer.release();
    }
    // Qt Test runs this after each test function and each data row, also when a failed check
    // returned early, so no fake opener leaks into the next one.
    void cleanup() { set_camera_opener({}); }

    void detection_probes_with_the_platform_backend() {
        // A listed camera names the labels, and an opening one stays after the fake is gone.
        GLW_SKIP_WITH_A_REAL_CAMERA();

        feed({0, 2});
        HardwareManager hw(true);
        hw.detect_cameras();
        QCOMPARE(hw.cameras, (QStringList{NO_CAMERA, "Camera 0 [0]", "Camera 2 [2]"}));
        QCOMPARE(hw.selected_camera, QString("Camera 0 [0]"));
        // Indices 0 to 3 are each tried once, in order: the refusal of 1 does not end the search,
        // and construction with true adds no opens of its own.
        QCOMPARE(opens.size(), std::size_t(4));
        for (std::size_t i = 0; i < opens.size(); ++i) {
            QCOMPARE(opens[i].index, int(i));
            QCOMPARE(opens[i].api, int(cv::CAP_V4L2));
        }

        // The real devices: none here, quietly.
        set_camera_opener({});
        // A second detection replaces the earlier list and selection, so Camera 0 must not linger.
        hw.detect_cameras();
        QCOMPARE(hw.cameras, QStringList{NO_CAMERA});
        QCOMPARE(hw.selected_camera, NO_CAMERA);
    }

    // Loading the camera library silences OpenCV unless the user chose a level.
    void opencv_log_level_set_only_when_unset() {
        using namespace cv::utils::logging;
        qputenv("OPENCV_LOG_LEVEL", "ERROR");
        // A level other than silent, so that an unwanted change would show.
        setLogLevel(LOG_LEVEL_INFO);
        camera_module();
        QCOMPARE(qgetenv("OPENCV_LOG_LEVEL"), QByteArray("ERROR"));
        QCOMPARE(getLogLevel(), LOG_LEVEL_INFO);

        qunsetenv("OPENCV_LOG_LEVEL");
        // The same call must act now although it already ran above, so the variable has to be
        // looked at on each call.
        camera_module();
        QCOMPARE(qgetenv("OPENCV_LOG_LEVEL"), QByteArray("SILENT"));
        QCOMPARE(getLogLevel(), LOG_LEVEL_SILENT);
    }

    void camera_test_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QList<int>>("openable");
        QTest::addColumn<bool>("at_end");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::addColumn<std::optional<int>>("opened_index"); // none: no open tried
        // A typed empty value, since each streamed cell must have exactly its column's type, which
        // std::nullopt has not.
        const std::optional<int> none;
        QTest::newRow("frame read") << "Camera 2 [2]" << QList<int>{2} << false << true << "Camera OK"
                                    << std::optional<int>(2);
        QTest::newRow("index by word")
            << "Front Camera 1" << QList<int>{1} << false << true << "Camera OK" << std::optional<int>(1);
        QTest::newRow("no frame") << "USB Cam [0]" << QList<int>{0} << true << false << "Capture failed"
                                  << std::optional<int>(0);
        // No index opens, yet the attempt on 3 is still recorded.
        QTest::newRow("does not open")
            << "USB Cam [3]" << QList<int>{} << false << false << "Unknown" << std::optional<int>(3);
        // Camera 0 would open here, so an empty record shows that no index was guessed.
        QTest::newRow("no index") << "Front Camera" << QList<int>{0} << false << false << "Unknown" << none;
        QTest::newRow("placeholder") << NO_CAMERA << QList<int>{0} << false << false << "No camera selected"
                                     << none;
    }
    void camera_test() {
        QFETCH(QString, label);
        QFETCH(QList<int>, openable);
        QFETCH(bool, at_end);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        QFETCH(std::optional<int>, opened_index);
        feed(std::set<int>(openable.begin(), openable.end()), at_end);
        HardwareManager hw(true);
        hw.cameras.append(label);
        hw.select_camera(label);
        QCOMPARE(hw.test_camera(), HardwareManager::TestResult(ok, message));
        if (!opened_index) {
            QVERIFY(opens.empty());
        } else {
            // A failed QCOMPARE returns from the function, so opens[0] is read only when it
            // exists.
            QCOMPARE(opens.size(), std::size_t(1));
            QCOMPARE(opens[0].index, *opened_index);
            // The test leaves the backend to OpenCV, whereas detection asks for V4L2.
            QCOMPARE(opens[0].api, int(cv::CAP_ANY));
        }
    }
};

GLW_TEST_MAIN(TestHardwareCamera)
#include "test_hardware_camera.moc"
