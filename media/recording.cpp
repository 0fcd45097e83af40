#include "app/gloamwire.h"

// PLACEHOLDER: call recording.
void Gloamwire::toggle_recording(bool) {}
