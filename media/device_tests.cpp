#include "app/gloamwire.h"

// PLACEHOLDER: device tests.
void Gloamwire::test_camera() {}
void Gloamwire::test_microphone() {}
void Gloamwire::test_speaker() {}
void Gloamwire::test_all_hardware() {}
