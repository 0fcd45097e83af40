#include "media/hardware_manager.h"

HardwareManager::HardwareManager(bool defer)
    : cameras{NO_CAMERA}
    , mics{NO_MICROPHONE}
    , speakers{NO_SPEAKER}
    , selected_camera(NO_CAMERA)
    , selected_mic(NO_MICROPHONE)
    , selected_speaker(NO_SPEAKER) {
    if (!defer) detect_all();
}

void HardwareManager::detect_all() {
    detect_cameras();
    detect_microphones();
    detect_speakers();
}

// PLACEHOLDER: device detection arrives with the device inventory.
void HardwareManager::detect_cameras() {}
void HardwareManager::detect_microphones() {}
void HardwareManager::detect_speakers() {}

void HardwareManager::select_camera(const QString& name) {
    if (cameras.contains(name)) selected_camera = name;
}
void HardwareManager::select_mic(const QString& name) {
    if (mics.contains(name)) selected_mic = name;
}
void HardwareManager::select_speaker(const QString& name) {
    if (speakers.contains(name)) selected_speaker = name;
}
