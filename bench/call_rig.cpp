/*
 * Measures how long a sound takes to cross a call, by timing the start of each loud burst where it
 * is played, on the link between the two ends and where it is heard. Mouth makes the sound in a
 * PortAudio callback, Probe listens on a thread of its own, and Relay passes packets from a reader
 * thread through a timed queue to a writer thread. Probe and Relay gather onsets under a lock and
 * hand out copies, so they can be asked while running. time_bursts then pairs up these lists,
 * which compare directly because they hold times of one steady clock.
 */
#include "call_rig.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <portaudio.h>

#include "net/peer_socket.h"

namespace glw::bench {

double ms_since(Clock::time_point epoch, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - epoch).count();
}

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Takes the nearest rank without interpolating, with `p` as a fraction from 0 to 1: for 10 values
// and p = 0.5, 0.5 * 9 + 0.5 = 5 picks index 5. The vector is a copy, so sorting leaves the
// caller's order alone. Empty input gives NaN.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

std::optional<int> device_named(const char* name, bool input) {
    ensure_audio_system();
    // A negative count, PortAudio's way to report an error, skips the loop and ends as "not
    // found".
    for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && std::string(info->name) == name &&
            (input ? info->maxInputChannels : info->maxOutputChannels) > 0)
            return i;
    }
    return std::nullopt;
}

bool add_rig_devices(const QString& sound_server_dir) {
    QFile conf(sound_server_dir + "/asound.conf");
    // Appending keeps what the configuration already holds; a second call would add the same
    // entries again.
    if (!conf.open(QIODevice::Append)) return false;
    conf.write("pcm.glw_mouth { type pulse device silence }\n"
               "pcm.glw_mouth_probe { type pulse device silence.monitor }\n"
               "pcm.glw_ear_probe { type pulse device nullsink.monitor }\n");
    return true;
}

Probe::Probe(int device, bool keep, int rate_hz)
    : rate(rate_hz)
    , _keep(keep) {
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    // `device` must be a valid index, such as one from device_named, since the info is
    // dereferenced unchecked.
    params.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    _stream = PaStreamHandle::open(&params, nullptr, rate, unsigned(rate / 100), paNoFlag);
    check_pa(_stream.start());
    // Started last, because the thread reads from the running stream at once.
    _thread = std::thread([this] { _read(); });
}

Probe::~Probe() {
    // The reader looks at this flag between reads, so the join waits for the read in progress.
    // Joining here also keeps the thread from outliving the stream and the vectors it uses.
    _running = false;
    _thread.join();
}

std::vector<Clock::time_point> Probe::onsets() {
    std::lock_guard guard(_lock);
    return _onsets;
}

std::vector<float> Probe::samples() {
    std::lock_guard guard(_lock);
    return _samples;
}

void Probe::_read() {
    const long period = rate / 100;
    std::vector<float> buffer(static_cast<std::size_t>(period));
    // The finder starts with no quiet counted, so a sound in the first 250 ms gives no onset.
    OnsetFinder finder;
    while (_running) {
        // A read that reports an error is dropped whole: its samples are neither kept nor counted
        // as quiet.
        if (Pa_ReadStream(_stream.get(), buffer.data(), unsigned(period)) != paNoError) continue;
        const Clock::time_point now = Clock::now();
        const long behind = std::max(Pa_GetStreamReadAvailable(_stream.get()), 0L);
        if (_keep) {
            std::lock_guard guard(_lock);
            _samples.insert(_samples.end(), buffer.begin(), buffer.end());
        }
        if (rate != SAMPLE_RATE) continue; // onsets are found in 16 kHz samples
        finder.feed(buffer.data(), buffer.size(), [&](std::size_t i) {
            // Dates the sample back from the end of the read: those still waiting in the stream
            // and those after it in this period are all newer. With 80 waiting, a period of 160
            // and i = 40, it is 200 samples old, 12.5 ms at 16 kHz.
            const double age_s = double(behind + period - long(i)) / rate;
            std::lock_guard guard(_lock);
            _onsets.push_back(
                now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(age_s)));
        });
    }
}

Mouth::Mouth(int device) {
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
    _stream =
        PaStreamHandle::open(nullptr, &params, SAMPLE_RATE, PROBE_FRAMES, paNoFlag, &Mouth::_callback, this);
    check_pa(_stream.start());
}

// Call it only while saying() is false, as the callback would carry its position in the old voice
// over to the new one. The voice needs at least one sample, because the callback reads before it
// checks for the end.
void Mouth::say(const std::vector<float>* voice) {
    _voice = voice;
}

int Mouth::_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Mouth*>(user);
    auto* out = static_cast<float*>(output);
    const std::vector<float>* voice = self->_voice.load();
    for (unsigned long i = 0; i < frames; ++i) {
        float v = 0.0f;
        if (voice) {
            v = (*voice)[self->_said++];
            if (self->_said == voice->size()) {
                // The position is reset before the pointer is cleared, so whoever sees saying()
                // turn false can start the next voice from its first sample.
                self->_said = 0;
                self->_voice = voice = nullptr;
            }
        } else if (self->_left > 0) {
            v = 0.5f * float(std::sin(2 * M_PI * BURST_HZ * double(self->_phase++) / SAMPLE_RATE));
            --self->_left;
        }
        out[i] = v;
    }
    return paContinue;
}

const char* name(Network n) {
    switch (n) {
    case Network::Loopback:
        return "loopback";
    case Network::Jitter:
        return "40 ms jitter";
    case Network::Bursty:
        return "bursts of 4 every 240 ms";
    case Network::Paced:
        break;
    }
    return "paced link";
}

Relay::Relay(std::shared_ptr<PeerSocket> in, std::shared_ptr<PeerSocket> out, Network network,
             double pace_bits_per_s)
    : _in(std::move(in))
    , _out(std::move(out))
    , _network(network)
    , _pace_bits_per_s(pace_bits_per_s)
    , _epoch(Clock::now()) {
    _reader = std::thread([this] { _read(); });
    _writer = std::thread([this] { _write(); });
}

Relay::~Relay() {
    // Shutting the socket down ends the reader's blocking receive. The reader is joined before
    // `_ended` is set, so nothing is queued after the writer has been told to finish; the writer
    // still sends what is held, each packet at its release time.
    _in->shutdown();
    _reader.join();
    {
        std::lock_guard guard(_lock);
        _ended = true;
    }
    _wake.notify_all();
    _writer.join();
}

std::vector<Clock::time_point> Relay::onsets() {
    std::lock_guard guard(_lock);
    return _onsets;
}

// Only the reader thread calls this, so `_last` and `_random` need no lock. Release times never go
// backwards, which lets the writer look at the front of the queue alone.
Clock::time_point Relay::_release(Clock::time_point now, qsizetype bytes) {
    switch (_network) {
    case Network::Loopback:
        return now;
    case Network::Jitter: {
        const auto wait = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(_random));
        // Raising to the last release keeps the order: after a packet due at 30 ms, one arriving
        // at 10 ms with a 5 ms wait leaves at 30, not 15.
        _last = std::max(_last, now + wait);
        return _last;
    }
    case Network::Bursty: {
        const auto period = std::chrono::milliseconds(240);
        // Rounds up to the next tick since the relay began: 500 ms gives 500 / 240 + 1 = 3, so 720
        // ms. A packet exactly on a tick waits for the following one.
        const auto ticks = (now - _epoch) / period + 1;
        return _epoch + ticks * period;
    }
    case Network::Paced:
        break;
    }
    // The link carries one packet at a time, header included.
    _last = std::max(_last, now) + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                       double(bytes + 5) * 8 / _pace_bits_per_s));
    return _last;
}

void Relay::_read() {
    OnsetFinder finder;
    glw::OpusVoiceDecoder voice;
    std::vector<float> decoded(glw::OpusVoiceDecoder::MAX_CHUNK_SAMPLES);
    try {
        for (;;) {
            auto [type, payload] = _in->receive_data();
            const Clock::time_point now = Clock::now();
            // An onset on the wire gets its packet's arrival time, whatever the sample's place in
            // the chunk.
            const auto onset = [&](std::size_t) {
                std::lock_guard guard(_lock);
                _onsets.push_back(now);
            };
            if (type == DataPacketType::MEDIA) {
                bool video = false;
                std::uint64_t audio = 0;
                walk_media_payload(payload, [&](char tag, QByteArrayView chunk) {
                    if (tag == VIDEO_TAG) {
                        video = true;
                        ++_frames;
                    }
                    if (tag != AUDIO_TAG && tag != OPUS_TAG) return;
                    // Counted before parsing, so an Opus chunk that fails its check still adds to
                    // the cost, though it is not searched for onsets.
                    audio += std::uint64_t(5 + chunk.size());
                    if (tag == AUDIO_TAG) {
                        finder.feed(reinterpret_cast<const float*>(chunk.data()),
                                    std::size_t(chunk.size()) / sizeof(float), onset);
                        return;
                    }
                    glw::OpusChunk parsed;
                    if (glw::parse_opus_chunk(chunk, parsed) != glw::OpusChunkCheck::Ok) return;
                    const int n = voice.decode_chunk(parsed, decoded.data());
                    finder.feed(decoded.data(), std::size_t(n), onset);
                });
                // Audio sharing a packet with video is not charged the packet header: a 60-byte
                // chunk costs 65 bytes beside video and 70 alone.
                _audio_bytes += audio + (audio && !video ? 5 : 0);
            }
            // The size is read here because the payload is moved into the queue below.
            const Clock::time_point release = _release(now, payload.size());
            {
                std::lock_guard guard(_lock);
                _held.push_back({release, std::move(payload), type});
            }
            _wake.notify_all();
            // A slow link reads no further until it has carried this packet: what waits stays
            // in the sockets, where the sender sees it as unsent bytes.
            if (_network == Network::Paced) std::this_thread::sleep_until(release);
        }
    } catch (const std::exception&) {
        // the caller hung up
    }
}

void Relay::_write() {
    std::unique_lock guard(_lock);
    for (;;) {
        _wake.wait(guard, [this] { return _ended || !_held.empty(); });
        // Reached with an empty queue only once `_ended` is set, so held packets are sent before
        // the thread stops.
        if (_held.empty()) return;
        const Clock::time_point release = _held.front().release;
        if (Clock::now() < release) {
            _wake.wait_until(guard, release);
            continue;
        }
        Held packet = std::move(_held.front());
        _held.pop_front();
        // Sending without the lock lets the reader go on queueing, and onsets() answer, while the
        // socket blocks.
        guard.unlock();
        try {
            _out->send_data(packet.payload, packet.type);
        } catch (const std::exception&) {
            return;
        }
        guard.lock();
    }
}

} // namespace glw::bench

namespace glw::bench {

// Results are appended to `out`, so several runs can gather in one BurstTimes. Each list must be
// in time order, since the first match is taken.
void time_bursts(const std::vector<Clock::time_point>& said, const std::vector<Clock::time_point>& mouths,
                 const std::vector<Clock::time_point>& ears, const std::vector<Clock::time_point>& wires,
                 int every_ms, BurstTimes& out) {
    for (const Clock::time_point s : said) {
        const auto m = std::find_if(mouths.begin(), mouths.end(),
                                    [&](auto t) { return t >= s - std::chrono::milliseconds(200); });
        // A burst the mouth probe did not pick up between 200 ms before and 500 ms after `s` is
        // left out entirely, not counted as missed.
        if (m == mouths.end() || *m > s + std::chrono::milliseconds(500)) continue;
        const auto after = [&](const std::vector<Clock::time_point>& v) -> std::optional<Clock::time_point> {
            const auto it = std::find_if(v.begin(), v.end(), [&](auto t) { return t >= *m; });
            // With `every_ms` = 1000 and the mouth at 100 ms, onsets from 100 to 900 ms count,
            // which stops short of a burst one interval later.
            if (it == v.end() || *it > *m + std::chrono::milliseconds(every_ms - 200)) return std::nullopt;
            return *it;
        };
        const std::optional<Clock::time_point> e = after(ears);
        if (!e) {
            ++out.missed;
            continue;
        }
        out.mouth_to_ear.push_back(ms_since(*m, *e));
        out.heard_said_at.push_back(*m);
        // A wire onset later than the ear's cannot belong to this path, so only the total is kept
        // and the split lists may be shorter. Mouth 100, wire 130 and ear 190 ms give 30 + 60 =
        // 90.
        if (const std::optional<Clock::time_point> w = after(wires); w && *w <= *e) {
            out.capture_to_wire.push_back(ms_since(*m, *w));
            out.wire_to_speaker.push_back(ms_since(*w, *e));
        }
    }
}

} // namespace glw::bench
