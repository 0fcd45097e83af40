#include "media/audio_system.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/error.h"

#if defined(__linux__)
#include <cstdio>

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::once_flag g_init_once;
PaError g_init_result = paNoError;
std::mutex g_stream_lock;
// Guarded by g_stream_lock.
int g_open_streams = 0;
std::condition_variable g_stream_closed;

// Players and senders close their streams on their own threads, which may still be finishing
// when the program exits. Terminating under an open stream pulls it from under a thread that
// uses it, so give them a moment, and if one is stuck leave the clean-up to the system.
constexpr auto EXIT_GRACE = std::chrono::seconds(2);

void terminate_audio_system() {
    if (g_init_result != paNoError) return;
    std::unique_lock guard(g_stream_lock);
    if (g_stream_closed.wait_for(guard, EXIT_GRACE, [] { return g_open_streams == 0; })) Pa_Terminate();
}

void stream_closed() {
    --g_open_streams;
    g_stream_closed.notify_all();
}

std::mutex g_quiet_lock;

#if defined(__linux__)
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// PortAudio looks for a JACK server and opens every PCM ALSA defines as it starts, and both
// libraries tell stderr about each one that is missing: lines about servers the user never
// ran. Their failures still reach us as PortAudio's own error codes. libjack is loaded as
// PortAudio's dependency where PortAudio was built with it, so its hooks are looked up rather
// than linked.
void quiet_sound_libraries() {
    setenv("JACK_NO_START_SERVER", "1", 0);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 0);
    snd_lib_error_set_handler(quiet_alsa);
    using Hook = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (void* found = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<Hook>(found)(quiet_jack);
}

// PortAudio opens every PCM the ALSA configuration defines to learn what it offers. The AC-3
// encoder's plugin (S/PDIF pass-through, of no use to a call) links a whole video codec stack,
// some ten MiB mapped for good even where it cannot open; this process's copy of the
// configuration forgets it before PortAudio first looks, and is not touched again.
void forget_costly_alsa_devices() {
    if (snd_config_update() < 0 || !snd_config) return;
    snd_config_t* pcms = nullptr;
    snd_config_t* node = nullptr;
    if (snd_config_search(snd_config, "pcm", &pcms) == 0 && snd_config_search(pcms, "a52", &node) == 0)
        snd_config_delete(node);
}
#endif

} // namespace

void ensure_audio_system() {
    std::call_once(g_init_once, [] {
#if defined(__linux__)
        quiet_sound_libraries();
        forget_costly_alsa_devices();
#endif
        const QuietStderr quiet;
        g_init_result = Pa_Initialize();
        if (g_init_result == paNoError) std::atexit(terminate_audio_system);
    });
    if (g_init_result != paNoError) throw GlwError(pa_error_text(g_init_result).toStdString());
}

QuietStderr::QuietStderr() {
    g_quiet_lock.lock();
#if defined(__linux__)
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    _saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (_saved >= 0) ::dup2(null, STDERR_FILENO);
    ::close(null);
#endif
}

QuietStderr::~QuietStderr() {
#if defined(__linux__)
    if (_saved >= 0) {
        std::fflush(stderr);
        ::dup2(_saved, STDERR_FILENO);
        ::close(_saved);
    }
#endif
    g_quiet_lock.unlock();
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
    std::lock_guard guard(g_stream_lock);
    if (Pa_IsStreamActive(_stream) == 1) Pa_StopStream(_stream);
    Pa_CloseStream(_stream);
    stream_closed();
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
    {
        // Checked under the lock: the host's error text belongs to this open.
        std::lock_guard guard(g_stream_lock);
        check_pa(Pa_OpenStream(&stream, input, output, sample_rate, frames_per_buffer, flags, callback,
                               user_data));
        ++g_open_streams;
    }
    PaStreamHandle handle;
    handle._stream = stream;
    return handle;
}

PaError PaStreamHandle::start() {
    std::lock_guard guard(g_stream_lock);
    return Pa_StartStream(_stream);
}

PaError PaStreamHandle::stop() {
    std::lock_guard guard(g_stream_lock);
    return Pa_StopStream(_stream);
}

PaError PaStreamHandle::close() {
    if (!_stream) return paNoError;
    std::lock_guard guard(g_stream_lock);
    const PaError closed = Pa_CloseStream(std::exchange(_stream, nullptr));
    stream_closed();
    return closed;
}
