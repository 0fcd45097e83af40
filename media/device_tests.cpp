#include "app/gloamwire.h"

#include <QMessageBox>

#include "media/device_rules.h"
#include "media/hardware_manager.h"

namespace {

void show_result(QWidget* parent, const QString& title, const HardwareManager::TestResult& result) {
    QMessageBox::information(parent, title, test_result_text(result.first, result.second));
}

} // namespace

void Gloamwire::test_camera() {
    show_result(this, QStringLiteral("Camera Test"), hw_manager->test_camera());
}

void Gloamwire::test_microphone() {
    show_result(this, QStringLiteral("Microphone Test"), hw_manager->test_microphone());
}

void Gloamwire::test_speaker() {
    show_result(this, QStringLiteral("Speaker Test"), hw_manager->test_speaker());
}

void Gloamwire::test_all_hardware() {
    // Each test runs whatever the earlier ones gave.
    const HardwareManager::TestResult camera = hw_manager->test_camera();
    const HardwareManager::TestResult mic = hw_manager->test_microphone();
    const HardwareManager::TestResult speaker = hw_manager->test_speaker();
    QMessageBox::information(this, QStringLiteral("Hardware Test"),
                             hardware_summary_text(camera, mic, speaker));
}
