/*
 * Runs the window's device tests and shows their results in modal message boxes. The hardware
 * manager does the testing and returns a pass flag with a message, which the device rules turn
 * into text. Both ways to the camera test pass through the same in-call check first.
 */
#include "app/gloamwire.h"

#include <QMessageBox>

#include "media/device_rules.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"

namespace {

void show_result(QWidget* parent, const QString& title, const HardwareManager::TestResult& result) {
    QMessageBox::information(parent, title, test_result_text(result.first, result.second));
}

} // namespace

// The call's sender holds the camera; a second open would fail and blame the device.
HardwareManager::TestResult Gloamwire::_test_camera_unless_in_call() {
    // With no camera selected the call has none to hold, so the test goes ahead even during a
    // call.
    if (media_streamer && hw_manager->selected_camera != NO_CAMERA)
        return {false, QStringLiteral("The call is using the camera")};
    return hw_manager->test_camera();
}

void Gloamwire::test_camera() {
    show_result(this, QStringLiteral("Camera Test"), _test_camera_unless_in_call());
}

void Gloamwire::test_microphone() {
    show_result(this, QStringLiteral("Microphone Test"), hw_manager->test_microphone());
}

void Gloamwire::test_speaker() {
    show_result(this, QStringLiteral("Speaker Test"), hw_manager->test_speaker());
}

void Gloamwire::test_all_hardware() {
    // Each test runs whatever the earlier ones gave.
    const HardwareManager::TestResult camera = _test_camera_unless_in_call();
    // Named locals fix the order camera, microphone, speaker; calls written as arguments below
    // could run in any order.
    const HardwareManager::TestResult mic = hw_manager->test_microphone();
    const HardwareManager::TestResult speaker = hw_manager->test_speaker();
    QMessageBox::information(this, QStringLiteral("Hardware Test"),
                             hardware_summary_text(camera, mic, speaker));
}
