#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace glw::test {

// Gives this test process its own HOME and XDG directories (removed at exit), the offscreen
// platform and no session bus. Runs before the application object exists.
void isolate_environment();

// A TCP port on 127.0.0.1, free now and kept from every other test process on this machine
// until this one ends.
int free_port();

// Directory of the build tree and of the sources, from CTest's environment, else the ones
// this was built from.
QString build_dir();
QString source_dir();

// Whether the private sound server of the test scripts is reachable.
bool sound_server_available();

// Whether this Windows program runs under Wine, for the few places where Wine itself behaves
// otherwise than Windows (each says how); false on every other platform.
bool running_under_wine();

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
    // The same from any source of the server, e.g. "silence.monitor".
    bool start_capture(const QString& source);
    QByteArray stop_capture();

private:
    QString _dir;
    qint64 _capture_pid = 0;
    QString _capture_path;
};

// A room around the private sound server: the speaker (its null sink) is heard in a second
// null sink "room" after an echo delay, and the room's monitor becomes the default source, so a
// microphone on "default" hears the speaker's echo and whatever near-end talker plays.
class SoundRoom {
public:
    ~SoundRoom();
    // The server must be running. `echo_gain_db`: the speaker heard that much louder (or
    // softer) than it plays, as a speaker near the microphone is.
    bool start(int echo_delay_ms = 100, int echo_gain_db = 0);
    void stop();
    // Plays 16 kHz mono float32 samples into the room, once, until they end or stop_near().
    bool play_near(const std::vector<float>& samples);
    void stop_near();
    int echo_delay_ms() const { return _echo_delay_ms; }

private:
    QStringList _modules;
    qint64 _near_pid = 0;
    QString _near_path;
    int _echo_delay_ms = 0;
};

// pactl against the server this process points at: its output trimmed, or nothing when it failed.
std::optional<QString> pactl(const QStringList& args);

// The audio devices PortAudio lists, inputs and outputs alike, while the private sound server
// runs: its sine and silent sources, its null sink and ALSA's default.
extern const QStringList SERVER_DEVICES;
// Of those, the ones that take a stream that way, as the boxes offer them; "default" is the
// system's default both ways.
extern const QStringList SERVER_MICS;
extern const QStringList SERVER_SPEAKERS;

// Raw float32 bytes (a capture, a block) as samples; a trailing partial sample is dropped.
std::vector<float> float_samples(const QByteArray& bytes);

// Frequency (Hz) of the strongest tone in mono float samples, by counting zero crossings.
double dominant_frequency(const float* samples, std::size_t count, int sample_rate);
// The power of one frequency in the samples (Goertzel): unlike a count of zero crossings, a few
// ms of silence in a tone do not move it.
double tone_power(const float* samples, std::size_t count, double hz, int sample_rate);
double mean_abs(const float* samples, std::size_t count);

} // namespace glw::test
