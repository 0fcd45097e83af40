#include "app/gloamwire.h"

// PLACEHOLDER: the dark theme and the About box.
void Gloamwire::apply_dark_theme() {}
void Gloamwire::show_about() {}
