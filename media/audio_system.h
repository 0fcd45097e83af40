#pragma once

#include <QString>

// PortAudio is initialised once per process, by this one owner, on first use, and terminated
// at exit. Every caller that touches PortAudio calls ensure_audio_system() first.
// Throws GlwError carrying PortAudio's own error text when initialisation fails.
void ensure_audio_system();

// PortAudio's own text for an error code.
QString pa_error_text(int pa_error);
