#include "media/audio_system.h"

#include <cstdlib>
#include <mutex>

#include <portaudio.h>

#include "base/error.h"

namespace {

std::once_flag g_init_once;
PaError g_init_result = paNoError;

void terminate_audio_system() {
    if (g_init_result == paNoError) Pa_Terminate();
}

} // namespace

void ensure_audio_system() {
    std::call_once(g_init_once, [] {
        g_init_result = Pa_Initialize();
        if (g_init_result == paNoError) std::atexit(terminate_audio_system);
    });
    if (g_init_result != paNoError) throw GlwError(pa_error_text(g_init_result).toStdString());
}

QString pa_error_text(int pa_error) {
    return QString::fromUtf8(Pa_GetErrorText(static_cast<PaError>(pa_error)));
}
