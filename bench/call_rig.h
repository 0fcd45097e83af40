#pragma once

// The rig of the call benchmarks, on the private sound server: a mouth that plays into the
// server's "silence" sink (the sender's microphone is its monitor), probes that read that
// monitor and the null sink's (the ear), and a relay between the two call ends that times each
// burst on the wire and can delay packets or pace them as a slow link would.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <QByteArray>

#include "media/audio_system.h"
#include "media/opus_voice.h"
#include "net/packet.h"

class PeerSocket;

namespace glw::bench {

using Clock = std::chrono::steady_clock;

inline constexpr float ONSET_LEVEL = 0.05f;
inline constexpr int QUIET_BEFORE_ONSET = SAMPLE_RATE / 4; // a burst begins after 250 ms below the level
inline constexpr double BURST_S = 0.12;
inline constexpr double BURST_HZ = 1000.0;
inline constexpr int PROBE_FRAMES = SAMPLE_RATE / 100;

double ms_since(Clock::time_point epoch, Clock::time_point t);
// Runs the event loop for `ms`.
void spin(int ms);
double percentile(std::vector<double> v, double p);
// A PortAudio device of this exact name with inputs (or outputs).
std::optional<int> device_named(const char* name, bool input);
// Adds the mouth and the probes to the sound server's ALSA configuration; false when it cannot.
bool add_rig_devices(const QString& sound_server_dir);

// Finds burst onsets in a stream of samples: the first sample over the level after a quiet stretch.
class OnsetFinder {
public:
    // Index within `count` of each onset in these samples.
    template <class F> void feed(const float* x, std::size_t count, F&& on_onset) {
        for (std::size_t i = 0; i < count; ++i) {
            if (std::abs(x[i]) >= ONSET_LEVEL) {
                if (_quiet >= QUIET_BEFORE_ONSET) on_onset(i);
                _quiet = 0;
            } else {
                ++_quiet;
            }
        }
    }

private:
    long _quiet = 0;
};

// Reads a monitor in 10 ms periods on its own thread and notes when each onset was heard;
// with `keep`, every sample too, and when the first one was heard.
class Probe {
public:
    explicit Probe(int device, bool keep = false, int rate = SAMPLE_RATE);
    ~Probe();
    std::vector<Clock::time_point> onsets();
    std::vector<float> samples();
    const int rate;

private:
    void _read();

    PaStreamHandle _stream;
    const bool _keep;
    std::atomic<bool> _running{true};
    std::mutex _lock;
    std::vector<Clock::time_point> _onsets;
    std::vector<float> _samples;
    std::thread _thread;
};

// Plays silence into the mouth, and a tone burst or a recorded voice whenever asked.
class Mouth {
public:
    explicit Mouth(int device);
    void burst() { _left = long(BURST_S * SAMPLE_RATE); }
    // 16 kHz samples, played from the next period on; the vector must outlive the playing.
    void say(const std::vector<float>* voice);
    bool saying() const { return _voice.load() != nullptr; }

private:
    static int _callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void* user);

    PaStreamHandle _stream;
    std::atomic<long> _left{0};
    long _phase = 0;
    std::atomic<const std::vector<float>*> _voice{nullptr};
    std::size_t _said = 0;
};

enum class Network {
    Loopback, // packets pass at once
    Jitter,   // each packet waits a random 0-40 ms (in order, as TCP keeps it)
    Bursty,   // packets are held and let go every 240 ms
    Paced,    // the bytes go at a fixed rate, and what waits stays in the sender's socket
};
const char* name(Network n);

// Forwards packets from one socket to the other, noting when each burst's first loud audio
// passes (raw or Opus) and what the voice costs on the wire, and holding packets as the
// network asks.
class Relay {
public:
    Relay(std::shared_ptr<PeerSocket> in, std::shared_ptr<PeerSocket> out, Network network,
          double pace_bits_per_s = 0);
    ~Relay();
    std::vector<Clock::time_point> onsets();
    // Audio chunks with their chunk headers, and the packet header of a packet of audio alone.
    std::uint64_t audio_bytes() const { return _audio_bytes; }
    std::uint64_t frames() const { return _frames; }

private:
    struct Held {
        Clock::time_point release;
        QByteArray payload;
        DataPacketType type;
    };

    Clock::time_point _release(Clock::time_point now, qsizetype bytes);
    void _read();
    void _write();

    std::shared_ptr<PeerSocket> _in, _out;
    const Network _network;
    const double _pace_bits_per_s;
    const Clock::time_point _epoch;
    std::mt19937 _random{29};
    Clock::time_point _last{};
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Held> _held;
    std::vector<Clock::time_point> _onsets;
    std::atomic<std::uint64_t> _audio_bytes{0}, _frames{0};
    bool _ended = false;
    std::thread _reader, _writer;
};

} // namespace glw::bench

namespace glw::bench {

// Mouth to ear of each burst said: its onset at the mouth, then the first onset on the wire
// and at the ear after it, each within `every_ms` less 200 ms.
struct BurstTimes {
    std::vector<double> mouth_to_ear, capture_to_wire, wire_to_speaker;
    std::vector<Clock::time_point> heard_said_at; // the mouth's onset of each burst heard
    int missed = 0;                               // said and never heard
};
void time_bursts(const std::vector<Clock::time_point>& said, const std::vector<Clock::time_point>& mouths,
                 const std::vector<Clock::time_point>& ears, const std::vector<Clock::time_point>& wires,
                 int every_ms, BurstTimes& out);

} // namespace glw::bench
