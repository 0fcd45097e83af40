#pragma once

#include <cstddef>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace glw::test {

// Gives this test process its own HOME and XDG directories (removed at exit), the offscreen
// platform and no session bus. Runs before the application object exists.
void isolate_environment();

// A TCP port on 127.0.0.1 that was free a moment ago; the kernel hands out a different one
// to each caller, so parallel tests do not collide.
int free_port();

// Directory of the build tree and of the sources, from CTest's environment, else the ones
// this was built from.
QString build_dir();
QString source_dir();

// Whether the private sound server of the test scripts is reachable.
bool sound_server_available();

} // namespace glw::test

namespace glw::test {

// A private sound server owned by one test process, started with scripts/sound-server.sh and
// stopped by its PID. start() points this process's PULSE_SERVER and ALSA_CONFIG_PATH at it;
// call it before the first PortAudio use.
class SoundServer {
public:
    ~SoundServer();
    bool start();
    void stop();
    QString dir() const { return _dir; }
    // Records the null sink's monitor as raw 16 kHz mono float32 until stop_capture(),
    // which returns the samples' bytes.
    bool start_capture();
    QByteArray stop_capture();

private:
    QString _dir;
    qint64 _capture_pid = 0;
    QString _capture_path;
};

// The audio devices PortAudio lists, inputs and outputs alike, while the private sound server
// runs: its sine and silent sources, its null sink and ALSA's default.
extern const QStringList SERVER_DEVICES;

// Raw float32 bytes (a capture, a block) as samples; a trailing partial sample is dropped.
std::vector<float> float_samples(const QByteArray& bytes);

// Frequency (Hz) of the strongest tone in mono float samples, by counting zero crossings.
double dominant_frequency(const float* samples, std::size_t count, int sample_rate);
double mean_abs(const float* samples, std::size_t count);

} // namespace glw::test
