#include "ui/gloamwire.h"

#include <utility>

#include <QDeadlineTimer>
#include <QLabel>
#include <QMessageBox>

#include "base/log.h"
#include "media/device_rules.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"

using Kind = DeviceTester::Kind;

Gloamwire::ThreadWait::~ThreadWait() {
    // The thread touches nothing of the window (it works on copies) and has no parent, so it
    // may outlive it; the audio system's exit allows for a stream still open.
    if (thread && !thread->wait(QDeadlineTimer(LIMIT_MS)))
        log_line(QStringLiteral("⚠ A device thread did not finish within %1 ms; left to end on its own")
                     .arg(LIMIT_MS));
}

// The tests open devices and wait on them, so they run on a thread of their own and the box
// comes up when they are done.
void Gloamwire::_run_device_tests(const QString& title, bool camera, bool mic, bool speaker) {
    // One set at a time: a device already under test would refuse a second open.
    if (_device_test.thread) return;
    if (!_call->busy()) status_label->setText(QStringLiteral("Status: Testing devices…"));
    const bool camera_in_call = media_streamer && hw_manager->selected_camera != NO_CAMERA;
    QList<Kind> kinds;
    if (camera) kinds.append(Kind::Camera);
    if (mic) kinds.append(Kind::Microphone);
    if (speaker) kinds.append(Kind::Speaker);
    auto* tester = new DeviceTester(*hw_manager, kinds, camera_in_call);
    // The test opens the camera itself; the self-view's preview gives it up meanwhile.
    if (camera && !camera_in_call) {
        _preview_paused = true;
        _update_self_view();
    }
    // The meter shows what the microphone hears while it is tested.
    if (mic) {
        _mic_test_running = true;
        connect(tester, &DeviceTester::mic_level, this, [this](float rms) { _test_mic_level = rms; });
        _update_level_timer();
    }
    connect(tester, &DeviceTester::done, this,
            [this, title](const QList<bool>& oks, const QStringList& messages) {
                // Its work is done; its deletion may wait for an event loop further out than this one.
                _device_test.thread.clear();
                _mic_test_running = false;
                _test_mic_level = 0.0f;
                _update_level_timer();
                if (std::exchange(_preview_paused, false)) _update_self_view();
                if (!_call->busy()) status_label->setText(_idle_status());
                const QString text = oks.size() == 3
                                         ? hardware_summary_text({oks[0], messages[0]}, {oks[1], messages[1]},
                                                                 {oks[2], messages[2]})
                                         : test_result_text(oks.value(0), messages.value(0));
                // Device names and the system's error texts are shown as they are, never as markup.
                QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, this);
                box.setTextFormat(Qt::PlainText);
                box.exec();
            });
    _device_test.thread = tester;
    tester->start();
}

void Gloamwire::test_camera() {
    _run_device_tests(QStringLiteral("Camera Test"), true, false, false);
}

void Gloamwire::test_microphone() {
    _run_device_tests(QStringLiteral("Microphone Test"), false, true, false);
}

void Gloamwire::test_speaker() {
    _run_device_tests(QStringLiteral("Speaker Test"), false, false, true);
}

void Gloamwire::test_all_hardware() {
    _run_device_tests(QStringLiteral("Hardware Test"), true, true, true);
}
