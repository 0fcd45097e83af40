#include "app/gloamwire.h"

// PLACEHOLDER: start-up device detection and selection.
void Gloamwire::_detect_hardware_deferred() {}
void Gloamwire::_run_hardware_detection() {}
void Gloamwire::update_camera_selection(int) {}
void Gloamwire::update_mic_selection(int) {}
void Gloamwire::update_speaker_selection(int) {}
