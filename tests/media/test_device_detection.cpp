// Start-up detection, restore of the stored choices, the selection handlers and the result
// boxes of a real main window, against the private sound server.
#include <atomic>
#include <memory>
#include <thread>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <opencv2/videoio.hpp>

#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "support/event_wait.h"
#include "support/media_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"

using glw::test::SERVER_MICS;
using glw::test::SERVER_SPEAKERS;

namespace {

// What a message box said, copied out while the box was still open. The parent is only compared by
// address.
struct Box {
    QString title;
    QString text;
    QWidget* parent = nullptr;
};

// Runs `show` and closes the message box it opens, once the tests behind it are done,
// reporting what the box said.
Box answer_box(const std::function<void()>& show) {
    Box box;
    bool answered = false;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* message = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!message) return;
        box = {message->windowTitle(), message->text(), message->parentWidget()};
        answered = true;
        message->accept();
    });
    closer.start();
    show();
    if (!glw::test::wait_until([&] { return answered; }, 20000)) qWarning("no message box came within 20 s");
    return box;
}

// An empty optional removes the key, as on a first start, while an empty string is stored as a
// value. The two are separate rows in the restore test.
void store(const char* key, const std::optional<QString>& value) {
    QSettings settings;
    if (value) {
        settings.setValue(key, *value);
    } else {
        settings.remove(key);
    }
}

// Camera 0 is a video file; the first probe waits at a gate until the test opens it, which
// holds detection half-way for as long as the test needs.
struct GatedCamera {
    QString video;
    QSemaphore gate;
    std::atomic<bool> entered{false};
    std::atomic<bool> let_through{false}; // the held probe has gone on
    std::atomic<Qt::HANDLE> probing_thread{nullptr};

    explicit GatedCamera(const QString& path)
        : video(path) {
        set_camera_opener([this](int index, int) -> std::unique_ptr<cv::VideoCapture> {
            if (!entered.exchange(true)) {
                probing_thread = QThread::currentThreadId();
                gate.tryAcquire(1, 20000);
                let_through = true;
            }
            if (index != 0) return nullptr;
            return std::make_unique<cv::VideoCapture>(video.toStdString(), cv::CAP_FFMPEG);
        });
    }
    ~GatedCamera() {
        gate.release();
        set_camera_opener({});
    }
};

} // namespace

// Lets QTest carry an optional label as a data column. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestDeviceDetection : public QObject {
    Q_OBJECT

    glw::test::SoundServer server;
    // The directory is deleted with the test object, so the video made in it lasts for all the
    // tests.
    QTemporaryDir dir;
    QString video;

private slots:
    void initTestCase() {
        qunsetenv("OPENCV_LOG_LEVEL");
        QVERIFY(server.start());
        QVERIFY(dir.isValid());
        video = glw::test::make_video(dir.filePath("camera.avi"), "color=c=red:size=160x120:rate=15", 1,
                                      {"-c:v", "mjpeg"});
        QVERIFY(!video.isEmpty());
    }

    // Detection probes on a thread of its own: while it is held the window runs its event loop,
    // says what is going on and keeps its boxes; its lists then arrive whole.
    void detection_runs_beside_the_event_loop() {
        // Differs from the \"default\" picked when nothing is stored, so finding it selected later
        // proves that it was restored.
        store("selected_mic", QString("silent_source"));
        // The window takes its listening port from the settings; a free one keeps it clear of
        // other listeners on the machine.
        QSettings().setValue("server_port", glw::test::free_port());
        GatedCamera camera(video);
        Gloamwire window;
        // From here detection stands at the gate, and the checks up to the release see the window
        // half-way through it.
        QTRY_VERIFY_WITH_TIMEOUT(camera.entered.load(), 20000);
        QVERIFY(camera.probing_thread.load() != QThread::currentThreadId());

        // The timer can only fire if this thread's event loop is turning while the probe is held.
        bool ticked = false;
        QTimer::singleShot(10, [&] { ticked = true; });
        QTRY_VERIFY(ticked);
        QCOMPARE(window.status_label->text(), QString::fromUtf8("Status: Detecting hardware…"));
        // One entry each: nothing found so far is shown before detection has finished.
        QCOMPARE(window.camera_combo->count(), 1);
        QCOMPARE(window.mic_combo->count(), 1);
        QVERIFY(!GloamwireTestAccess::devices_detected(window));

        camera.gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::devices_detected(window), 20000);
        // The placeholder comes first, then the one index the opener answers for.
        QCOMPARE(window.hw_manager->cameras, (QStringList{NO_CAMERA, "Camera 0 [0]"}));
        QCOMPARE(window.camera_combo->currentText(), QString("Camera 0 [0]"));
        QCOMPARE(window.hw_manager->selected_mic, QString("silent_source"));
        QCOMPARE(window.mic_combo->currentText(), QString("silent_source"));
        QCOMPARE(window.status_label->text(),
                 QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(window.server_port));
    }

    // A window closed while detection runs waits for it as it goes; the late answer reaches no
    // one, and the stored choices stay as they were.
    void closing_during_detection_is_safe() {
        store("selected_mic", QString("silent_source"));
        QSettings().setValue("server_port", glw::test::free_port());
        GatedCamera camera(video);
        QPointer<QThread> detection;
        {
            Gloamwire window;
            QTRY_VERIFY_WITH_TIMEOUT(camera.entered.load(), 20000);
            detection = GloamwireTestAccess::detection_thread(window);
            QVERIFY(detection);
            std::thread opener([&camera] {
                QThread::msleep(300); // a camera that answers late, while the window closes
                camera.gate.release();
            });
            window.close();
            opener.join();
        }
        // Its answer is posted before its deletion, so once it is deleted the answer was handled.
        QTRY_VERIFY_WITH_TIMEOUT(detection.isNull(), 20000);
        QCOMPARE(QSettings().value("selected_mic").toString(), QString("silent_source"));
    }

    // A camera that does not answer holds a closing window only for its bound: the detection
    // thread is left behind and, once the camera answers, ends and deletes itself.
    void closing_while_a_camera_does_not_answer() {
        QSettings().setValue("server_port", glw::test::free_port());
        GatedCamera camera(video);
        QPointer<QThread> detection;
        {
            Gloamwire window;
            QTRY_VERIFY_WITH_TIMEOUT(camera.entered.load(), 20000);
            detection = GloamwireTestAccess::detection_thread(window);
            QVERIFY(detection);
            window.close();
        }
        QVERIFY(!camera.let_through);
        QVERIFY(detection && detection->isRunning());
        camera.gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(detection.isNull(), 20000);
    }

    // Three stored labels go in, but only the microphone and speaker have expected results: the
    // private server fixes those lists, while the camera depends on the machine.
    void detection_restores_listed_choices_data() {
        QTest::addColumn<std::optional<QString>>("stored_camera");
        QTest::addColumn<std::optional<QString>>("stored_mic");
        QTest::addColumn<std::optional<QString>>("stored_speaker");
        QTest::addColumn<QString>("mic");
        QTest::addColumn<QString>("speaker");
        const std::optional<QString> none;
        QTest::newRow("first start") << none << none << none << "default"
                                     << "default";
        // Both labels are in the server's lists, so they win over \"default\".
        QTest::newRow("listed labels") << none << std::optional<QString>("silent_source")
                                       << std::optional<QString>("null_sink") << "silent_source"
                                       << "null_sink";
        // Labels that are no longer listed give the same result as a first start.
        QTest::newRow("labels gone") << std::optional<QString>("USB Cam [1]")
                                     << std::optional<QString>("USB Mic")
                                     << std::optional<QString>("Speakers (USB)") << "default"
                                     << "default";
        // A stored placeholder is a choice like any other: someone who picked no microphone must
        // not find \"default\" selected after a restart.
        QTest::newRow("placeholders")
            << std::optional<QString>(NO_CAMERA) << std::optional<QString>(NO_MICROPHONE)
            << std::optional<QString>(NO_SPEAKER) << NO_MICROPHONE << NO_SPEAKER;
        // An empty label matches no device and is treated like a missing one.
        QTest::newRow("empty labels") << std::optional<QString>("") << std::optional<QString>("")
                                      << std::optional<QString>("") << "default"
                                      << "default";
    }
    void detection_restores_listed_choices() {
        QFETCH(std::optional<QString>, stored_camera);
        QFETCH(std::optional<QString>, stored_mic);
        QFETCH(std::optional<QString>, stored_speaker);
        QFETCH(QString, mic);
        QFETCH(QString, speaker);
        store("selected_camera", stored_camera);
        store("selected_mic", stored_mic);
        store("selected_speaker", stored_speaker);

        QSettings().setValue("server_port", glw::test::free_port());
        Gloamwire window;
        QVERIFY(window.camera_combo && window.mic_combo && window.speaker_combo);
        // The spies are attached before the event loop has run, so they are in place when the
        // deferred detection refills the boxes.
        QSignalSpy camera_changes(window.camera_combo, &QComboBox::currentIndexChanged);
        QSignalSpy mic_changes(window.mic_combo, &QComboBox::currentIndexChanged);
        QSignalSpy speaker_changes(window.speaker_combo, &QComboBox::currentIndexChanged);
        QCOMPARE(window.mic_combo->count(), 1);

        // The deferred detection refills the boxes in one go.
        QTRY_COMPARE_WITH_TIMEOUT(window.speaker_combo->count(), 1 + SERVER_SPEAKERS.size(), 20000);
        QCOMPARE(window.status_label->text(),
                 QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(window.server_port));
        QCOMPARE(window.hw_manager->mics, QStringList{NO_MICROPHONE} + SERVER_MICS);
        QCOMPARE(window.hw_manager->speakers, QStringList{NO_SPEAKER} + SERVER_SPEAKERS);
        QCOMPARE(window.hw_manager->selected_mic, mic);
        QCOMPARE(window.hw_manager->selected_speaker, speaker);

        // The box is read back entry by entry, so a missing, doubled or reordered label shows as
        // well as a wrong count.
        QStringList mic_items;
        for (int i = 0; i < window.mic_combo->count(); ++i)
            mic_items.append(window.mic_combo->itemText(i));
        QCOMPARE(mic_items, window.hw_manager->mics);
        QCOMPARE(window.mic_combo->currentText(), mic);
        QCOMPARE(window.speaker_combo->currentText(), speaker);

        // The refill went by without a single selection handler.
        QCOMPARE(camera_changes.count(), 0);
        QCOMPARE(mic_changes.count(), 0);
        QCOMPARE(speaker_changes.count(), 0);

        // The skip comes last so that the microphone and speaker checks above run on every
        // machine.
        GLW_SKIP_WITH_A_REAL_CAMERA();
        QCOMPARE(window.hw_manager->selected_camera, NO_CAMERA);
        QCOMPARE(window.camera_combo->currentText(), NO_CAMERA);
    }

    void selection_handlers_pass_the_choice_on() {
        // Earlier tests may have stored \"silent_source\". Were it restored here, choosing it
        // below would change no index, send no signal and leave the handler untested.
        QSettings().remove("selected_mic");
        QSettings().setValue("server_port", glw::test::free_port());
        Gloamwire window;
        QTRY_COMPARE_WITH_TIMEOUT(window.mic_combo->count(), 1 + SERVER_MICS.size(), 20000);
        const QString listening = window.status_label->text();

        window.mic_combo->setCurrentText("silent_source");
        QCOMPARE(window.hw_manager->selected_mic, QString("silent_source"));
        window.speaker_combo->setCurrentText("null_sink");
        QCOMPARE(window.hw_manager->selected_speaker, QString("null_sink"));

        // No call: a camera change says nothing.
        window.hw_manager->cameras.append("Camera 2 [2]");
        // setCurrentText() selects only what a non-editable box already lists, so the made-up
        // camera is added first.
        window.camera_combo->addItem("Camera 2 [2]");
        window.camera_combo->setCurrentText("Camera 2 [2]");
        QCOMPARE(window.hw_manager->selected_camera, QString("Camera 2 [2]"));
        QCOMPARE(window.status_label->text(), listening);
    }

    void camera_change_during_a_call_asks_for_a_restart() {
        QSettings().setValue("server_port", glw::test::free_port());
        Gloamwire window;
        QTRY_COMPARE_WITH_TIMEOUT(window.mic_combo->count(), 1 + SERVER_MICS.size(), 20000);
        // A sender that is never started stands for a call in progress.
        auto* sender = new MediaStreamer(nullptr, window.hw_manager.get(), &window);
        window.media_streamer = sender;

        // A text the window did not set itself shows which handler writes to the label: the
        // microphone change must leave it, and the camera change must replace it.
        window.status_label->setText("Status: In call");
        window.mic_combo->setCurrentText("silent_source");
        QCOMPARE(window.hw_manager->selected_mic, QString("silent_source"));
        QCOMPARE(window.status_label->text(), QString("Status: In call"));

        window.hw_manager->cameras.append("Camera 2 [2]");
        window.camera_combo->addItem("Camera 2 [2]");
        window.camera_combo->setCurrentText("Camera 2 [2]");
        QCOMPARE(window.hw_manager->selected_camera, QString("Camera 2 [2]"));
        QCOMPARE(window.status_label->text(),
                 QString("Status: Camera changed — restart call to pick up new device"));
        // The window is left with no call to end when it closes. Deleting the sender here also
        // removes it from the window's children, so the window does not delete it again.
        window.media_streamer = nullptr;
        delete sender;
    }

    void result_boxes_show_the_selected_devices() {
        QSettings().setValue("server_port", glw::test::free_port());
        Gloamwire window;
        QTRY_COMPARE_WITH_TIMEOUT(window.mic_combo->count(), 1 + SERVER_MICS.size(), 20000);
        // Silence reads as exactly 0.00000, which lets the whole result text be compared.
        window.mic_combo->setCurrentText("silent_source");
        window.speaker_combo->setCurrentText("null_sink");

        // The test reads half a second of the microphone beside the event loop; a second one
        // asked for meanwhile is not started.
        const Box mic = answer_box([&] {
            window.test_microphone();
            QCOMPARE(window.status_label->text(), QString::fromUtf8("Status: Testing devices…"));
            // Asked for while the microphone test is still running. No event has been handled
            // since that test began, so its result cannot have come in yet.
            window.test_speaker();
            QVERIFY(!QApplication::activeModalWidget());
        });
        QCOMPARE(mic.title, QString("Microphone Test"));
        QCOMPARE(mic.text, QString::fromUtf8("✅  Mic OK (avg level: 0.00000)"));
        QCOMPARE(mic.parent, &window);

        QCOMPARE(window.status_label->text(),
                 QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(window.server_port));
        // Shows that the speaker test asked for too early was dropped, not put off: for a second
        // and a half no box may appear. One that did would be noted and closed, so that it could
        // not be taken for the next test's answer.
        bool late_box = false;
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (auto* message = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                late_box = true;
                message->accept();
            }
        });
        watch.start();
        // Nothing to wait on: the check is that no box comes, over longer than a speaker test takes.
        glw::test::spin(1500);
        watch.stop();
        QVERIFY(!late_box);

        // The same request is accepted now that the earlier test has ended.
        const Box speaker = answer_box([&] { window.test_speaker(); });
        QCOMPARE(speaker.title, QString("Speaker Test"));
        QCOMPARE(speaker.text, QString::fromUtf8("✅  Beep played!"));

        // Detection selects a real camera where there is one.
        GLW_SKIP_WITH_A_REAL_CAMERA();
        const Box camera = answer_box([&] { window.test_camera(); });
        QCOMPARE(camera.title, QString("Camera Test"));
        QCOMPARE(camera.text, QString::fromUtf8("❌  No camera selected"));

        // One box gathers the three results. The missing camera is reported as a failure, and the
        // microphone and speaker are tested all the same.
        const Box all = answer_box([&] { window.test_all_hardware(); });
        QCOMPARE(all.title, QString("Hardware Test"));
        QCOMPARE(all.text, QString::fromUtf8("Hardware Test Results:\n"
                                             "\n❌  Camera: No camera selected"
                                             "\n✅  Microphone: Mic OK (avg level: 0.00000)"
                                             "\n✅  Speaker: Beep played!"));
        QCOMPARE(all.parent, &window);
    }

    // Closed before detection ran, the window knows no devices: the stored choices stay.
    // After detection, the choices made are stored.
    void closing_before_detection_keeps_the_stored_choices() {
        // None of these three is what a window without detected devices would have selected, so an
        // overwritten value would show.
        store("selected_camera", QString("USB Cam [3]"));
        store("selected_mic", QString("silent_source"));
        store("selected_speaker", QString("null_sink"));
        QSettings().setValue("server_port", glw::test::free_port());
        {
            Gloamwire window;
            // The constructor alone does not detect: that waits for the event loop, which has not
            // run here.
            QVERIFY(!GloamwireTestAccess::devices_detected(window));
            window.close();
        }
        QCOMPARE(QSettings().value("selected_camera").toString(), QString("USB Cam [3]"));
        QCOMPARE(QSettings().value("selected_mic").toString(), QString("silent_source"));
        QCOMPARE(QSettings().value("selected_speaker").toString(), QString("null_sink"));

        Gloamwire window;
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::devices_detected(window), 20000);
        // Only the microphone is changed by hand. The speaker was restored from the settings, so
        // it must be written back as it was.
        window.mic_combo->setCurrentText("sine_source");
        window.close();
        QCOMPARE(QSettings().value("selected_mic").toString(), QString("sine_source"));
        QCOMPARE(QSettings().value("selected_speaker").toString(), QString("null_sink"));
        // No camera was found here: the stored one is not replaced by the placeholder.
        GLW_SKIP_WITH_A_REAL_CAMERA();
        QCOMPARE(QSettings().value("selected_camera").toString(), QString("USB Cam [3]"));
    }

    // During a call the sender holds the camera: the test says so instead of failing to open it.
    void camera_test_during_a_call_names_the_call() {
        QSettings().setValue("server_port", glw::test::free_port());
        Gloamwire window;
        QTRY_VERIFY_WITH_TIMEOUT(GloamwireTestAccess::devices_detected(window), 20000);
        window.hw_manager->cameras.append("Camera 2 [2]");
        // Selected in the manager directly, since the test asks only what is selected there. With
        // no camera selected, the answer would be \"No camera selected\" and the call would not
        // come into it.
        window.hw_manager->select_camera("Camera 2 [2]");
        // A sender that is never started stands for a call in progress.
        auto* sender = new MediaStreamer(nullptr, window.hw_manager.get(), &window);
        window.media_streamer = sender;
        const Box camera = answer_box([&] { window.test_camera(); });
        QCOMPARE(camera.text, QString::fromUtf8("❌  The call is using the camera"));
        const Box all = answer_box([&] { window.test_all_hardware(); });
        // Only the camera's line is looked for, as the other two depend on the devices that
        // earlier tests stored.
        QVERIFY2(all.text.contains(QString::fromUtf8("❌  Camera: The call is using the camera")),
                 qPrintable(all.text));
        window.media_streamer = nullptr;
        delete sender;
    }
};

GLW_TEST_MAIN(TestDeviceDetection)
#include "test_device_detection.moc"
