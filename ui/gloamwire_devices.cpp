#include "ui/gloamwire.h"

#include <exception>

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>

#include "base/log.h"
#include "media/av_permissions.h"
#include "media/device_rules.h"
#include "media/hardware_manager.h"

namespace {

// Blocked signals keep the refill from running the selection handlers.
void refill(QComboBox* combo, const QStringList& labels, const QString& selected) {
    if (!combo) return;
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItems(labels);
    combo->setCurrentText(selected);
}

} // namespace

void Gloamwire::_detect_hardware_deferred() {
    // A call's status, or the listener's failure, says more than detection's progress.
    if (!_call->busy()) status_label->setText(QStringLiteral("Status: Checking hardware permissions…"));
    // On macOS the answer may come after the window is gone.
    request_macos_av_permissions([window = QPointer<Gloamwire>(this)] {
        if (window) window->_run_hardware_detection();
    });
}

void Gloamwire::_run_hardware_detection() {
    // The one running will answer; a second would only race it to the boxes.
    if (_detection.thread) return;
    if (!_call->busy()) status_label->setText(QStringLiteral("Status: Detecting hardware…"));
    auto* detector = new DeviceDetector();
    connect(detector, &DeviceDetector::detected, this, &Gloamwire::_take_detected_devices);
    connect(detector, &DeviceDetector::failed, this, [this](const QString& reason) {
        _detection.thread.clear();
        _devices_detected = true;
        log_error_line(QStringLiteral("Hardware detection error: %1").arg(reason));
        status_label->setText(QStringLiteral("Status: Hardware detection error: %1").arg(reason));
    });
    _detection.thread = detector;
    detector->start();
}

void Gloamwire::_take_detected_devices(const QStringList& cameras, const QStringList& mics,
                                       const QStringList& speakers, const QString& default_mic,
                                       const QString& default_speaker) {
    // Its work is done; its deletion may wait for an event loop further out than this one.
    _detection.thread.clear();
    _devices_detected = true;
    hw_manager->cameras = cameras;
    hw_manager->mics = mics;
    hw_manager->speakers = speakers;
    hw_manager->selected_camera = default_selection(cameras);
    hw_manager->selected_mic = default_audio_selection(mics, default_mic);
    hw_manager->selected_speaker = default_audio_selection(speakers, default_speaker);

    if (const auto label = restorable_label(_saved_camera, hw_manager->cameras))
        hw_manager->select_camera(*label);
    if (const auto label = restorable_label(_saved_mic, hw_manager->mics)) hw_manager->select_mic(*label);
    if (const auto label = restorable_label(_saved_speaker, hw_manager->speakers))
        hw_manager->select_speaker(*label);

    refill(camera_combo, hw_manager->cameras, hw_manager->selected_camera);
    refill(mic_combo, hw_manager->mics, hw_manager->selected_mic);
    refill(speaker_combo, hw_manager->speakers, hw_manager->selected_speaker);

    if (!_call->busy()) status_label->setText(_idle_status());
    _update_self_view();
    log_line(QStringLiteral("✓ Hardware detected: cam=%1 mic=%2 spk=%3")
                 .arg(hw_manager->selected_camera, hw_manager->selected_mic, hw_manager->selected_speaker));
}

void Gloamwire::_store_device_choices() {
    const std::pair<const char*, QString> rows[] = {
        {SETTING_SELECTED_CAMERA,
         choice_to_store(_devices_detected, hw_manager->cameras, hw_manager->selected_camera, _saved_camera)},
        {SETTING_SELECTED_MIC,
         choice_to_store(_devices_detected, hw_manager->mics, hw_manager->selected_mic, _saved_mic)},
        {SETTING_SELECTED_SPEAKER, choice_to_store(_devices_detected, hw_manager->speakers,
                                                   hw_manager->selected_speaker, _saved_speaker)}};
    for (const auto& [key, value] : rows)
        _settings->setValue(key, value);
}

void Gloamwire::update_camera_selection(int) {
    hw_manager->select_camera(camera_combo->currentText());
    _note_camera_choice();
}

void Gloamwire::update_mic_selection(int) {
    hw_manager->select_mic(mic_combo->currentText());
}

void Gloamwire::update_speaker_selection(int) {
    hw_manager->select_speaker(speaker_combo->currentText());
}
