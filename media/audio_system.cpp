#include "media/audio_system.h"

#include <cstdlib>
#include <mutex>
#include <utility>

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

void check_pa(PaError err) {
    if (err >= 0) return;
    QString text = pa_error_text(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText)
            text += QStringLiteral(": ") + QString::fromUtf8(host->errorText);
    }
    throw GlwError(text.toStdString());
}

PaStreamHandle::~PaStreamHandle() {
    if (!_stream) return;
    if (Pa_IsStreamActive(_stream) == 1) Pa_StopStream(_stream);
    Pa_CloseStream(_stream);
}

PaStreamHandle::PaStreamHandle(PaStreamHandle&& other) noexcept
    : _stream(std::exchange(other._stream, nullptr)) {}

PaStreamHandle& PaStreamHandle::operator=(PaStreamHandle&& other) noexcept {
    if (this != &other) {
        PaStreamHandle old(std::move(*this));
        _stream = std::exchange(other._stream, nullptr);
    }
    return *this;
}

PaStreamHandle PaStreamHandle::open(const PaStreamParameters* input, const PaStreamParameters* output,
                                    double sample_rate, unsigned long frames_per_buffer, PaStreamFlags flags,
                                    PaStreamCallback* callback, void* user_data) {
    PaStream* stream = nullptr;
    check_pa(
        Pa_OpenStream(&stream, input, output, sample_rate, frames_per_buffer, flags, callback, user_data));
    PaStreamHandle handle;
    handle._stream = stream;
    return handle;
}

PaError PaStreamHandle::stop() {
    return Pa_StopStream(_stream);
}

PaError PaStreamHandle::close() {
    return Pa_CloseStream(std::exchange(_stream, nullptr));
}
