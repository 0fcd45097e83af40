#pragma once

#include <QString>

#include <portaudio.h>

// PortAudio is initialised once per process, by this one owner, on first use, and terminated
// at exit once every stream is closed (waiting a short grace at most). Every caller that
// touches PortAudio calls ensure_audio_system() first.
// Throws GlwError carrying PortAudio's own error text when initialisation fails.
void ensure_audio_system();

// While one exists, standard error goes to /dev/null (one at a time in the process). PortAudio's
// ALSA host prints a line for each failed step of a probe, where a device refusing a direction
// is the answer sought, not news. Kept to the probe itself: whatever another thread writes to
// standard error meanwhile is lost.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int _saved = -1;
};

// PortAudio's own text for an error code.
QString pa_error_text(int pa_error);

// Throws GlwError with PortAudio's text when a call failed (a negative result). For
// paUnanticipatedHostError the host API's own text follows, as PortAudio's names no cause.
void check_pa(PaError err);

// The one owner of an open PortAudio stream: on every way out it stops the stream if it is
// still running and closes it.
// PortAudio is not safe against streams being opened, started, stopped and closed on several
// threads at once (an old call's player closing while the next call's opens, a sender's input),
// so these four take one process-wide lock. Reads and writes do not: they block, and the
// real-time callback never takes it.
class PaStreamHandle {
public:
    PaStreamHandle() = default;
    ~PaStreamHandle();
    PaStreamHandle(PaStreamHandle&& other) noexcept;
    PaStreamHandle& operator=(PaStreamHandle&& other) noexcept;
    PaStreamHandle(const PaStreamHandle&) = delete;
    PaStreamHandle& operator=(const PaStreamHandle&) = delete;

    // Pa_OpenStream with its own arguments; throws through check_pa when it fails.
    static PaStreamHandle open(const PaStreamParameters* input, const PaStreamParameters* output,
                               double sample_rate, unsigned long frames_per_buffer, PaStreamFlags flags,
                               PaStreamCallback* callback = nullptr, void* user_data = nullptr);

    PaStream* get() const { return _stream; }

    // Pa_StartStream.
    PaError start();
    // For an owner that reports how the end went: Pa_StopStream, and Pa_CloseStream, after
    // which the handle is empty whatever the result.
    PaError stop();
    PaError close();

private:
    PaStream* _stream = nullptr;
};
