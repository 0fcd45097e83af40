#include "media/media_streamer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <portaudio.h>

#include "base/error.h"
#include "base/log.h"
#include "media/audio_level.h"
#include "media/audio_processing.h"
#include "media/audio_system.h"
#include "media/camera_hold.h"
#include "media/camera_module.h"
#include "media/camera_source.h"
#include "media/device_rules.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "media/opus_voice.h"
#include "net/peer_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WARM_UP_GRABS = 5;
constexpr unsigned long FAILED_PASS_SLEEP_MS = 100;
// How long a pass waits for a frame still on its way: covers a live camera's jitter against the
// pass's clock, yet is short enough for the microphone's input never to overflow behind it.
constexpr auto FRAME_WAIT = std::chrono::milliseconds(20);
constexpr unsigned long NO_FRAME_SLEEP_MS = 10;
// The device hands over audio in short periods, so a block can be read as soon as it has been
// heard; with the block as the period, a pass often found two at once, or none. The buffer
// behind them holds a couple of blocks for a slow pass: with less, reading fell behind.
constexpr unsigned long INPUT_PERIOD_FRAMES = SAMPLE_RATE / 100;
constexpr double INPUT_LATENCY_S = 0.15;
// No more audio is sent than the time since listening began holds: a source that hands out
// audio ahead of time (some deliver a second at once) would otherwise burst past the peer's
// queue. The tolerance covers a microphone whose clock runs a little fast against ours, the one
// block beyond a period handed over a moment before our clock says it is due.
constexpr double CLOCK_TOLERANCE = 1.002;
// A live microphone hands over a period every few ms; one that gives nothing for this long holds
// its audio back and hands it over in lumps, which the peer gets late, and what overflows its
// queue not at all.
constexpr auto LUMP_WAIT = std::chrono::milliseconds(400);
// How far ahead of its echo, by the device latencies, the reference reaches the canceller.
// The latencies are only roughly right (with 40 ms the reference led its echo by 3 to 90 ms),
// and a reference behind its echo cancels nothing: so the lead is generous, well inside the
// canceller's tail. Once the processor has measured the echo, it keeps the lead itself.
constexpr int FAR_END_LEAD_MS = AudioProcessor::FAR_LEAD_MS;
// The hold is set once; until the echo is measured, only a second's mean this far off moves
// it, as a new device would, since each move shifts the echo the canceller has learnt.
constexpr std::uint64_t HOLD_CHECK_BLOCKS = 16;
constexpr long HOLD_RESYNC_MS = 150;
// Far-end audio kept beyond the hold and what a pass takes before the ring is cut back: only
// a drift between the speaker's and the microphone's clocks gets there.
constexpr std::size_t FAR_END_SLACK = 6 * FRAMES_PER_CHUNK;
// The library's delay metric needs a few seconds of audio; asked about once a second.
constexpr std::uint64_t METRIC_EVERY_BLOCKS = 16;

struct Backend {
    int api;
    const char* name;
};

std::vector<Backend> camera_backends() {
#if defined(_WIN32)
    return {{CAMERA_API_MSMF, "MSMF"}, {CAMERA_API_ANY, "ANY"}, {CAMERA_API_DSHOW, "DSHOW"}};
#elif defined(__linux__)
    return {{CAMERA_API_V4L2, "V4L2"}, {CAMERA_API_ANY, "ANY"}};
#else
    return {{CAMERA_API_ANY, "ANY"}};
#endif
}

void release_quietly(CameraCapture& cap) {
    try {
        cap.release();
    } catch (...) {
    }
}

} // namespace

MediaStreamer::MediaStreamer(std::shared_ptr<PeerSocket> peer_socket, const HardwareManager* hw_manager,
                             QObject* parent)
    : QThread(parent)
    , peer_socket(std::move(peer_socket))
    , selected_camera(hw_manager->selected_camera)
    , selected_mic(hw_manager->selected_mic)
    , _block(FRAMES_PER_CHUNK)
    , _frame(std::make_unique<BgrFrame>())
    , _ready_frame(std::make_unique<BgrFrame>()) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// Reached only once the thread has finished (or never started), and run() releases what it opened.
MediaStreamer::~MediaStreamer() = default;

// Sender thread, before each pass's packet is put together. The rule counts passes of about
// PASS_MS; passes sent with each 20 ms frame come more often, and look only that often.
void MediaStreamer::_adapt_to_link(Clock::time_point now) {
    if (!_opus || now < _next_link_look) return;
    _next_link_look = now + std::chrono::milliseconds(PASS_MS);
    const int before = _link.rung;
    _link = glw::adapt_link_rate(_link, peer_socket->unsent_bytes());
    const glw::LinkRung rung = _link.current();
    if (rung.opus_bps != _opus->bitrate()) _opus->set_bitrate(rung.opus_bps);
    opus_bps = _opus->bitrate();
    jpeg_quality = rung.jpeg_quality;
    if (_link.rung != before)
        log_line(QStringLiteral("Link: %1 bytes unsent, voice %2 kbit/s, picture quality %3")
                     .arg(_link.last_queued)
                     .arg(rung.opus_bps / 1000)
                     .arg(rung.jpeg_quality));
}

// A count of 60 ms blocks as the same time in this sender's blocks.
std::uint64_t MediaStreamer::_in_blocks(std::uint64_t chunks) const {
    return std::max<std::uint64_t>(chunks * FRAMES_PER_CHUNK / std::uint64_t(_block_frames), 1);
}

// Sender thread. Starts the processor the first time it is wanted and says once per call what
// processing the microphone gets.
bool MediaStreamer::_processing_ready() {
    if (!echo_cancellation) {
        if (!_processor_tried && !_processing_off_logged) {
            log_line(QStringLiteral("Audio processing: off, the microphone is sent as read"));
            _processing_off_logged = true;
        }
        return false;
    }
    if (!_processor_tried) {
        _processor_tried = true;
        QString why;
        _processor = processing_engine ? AudioProcessor::create(*processing_engine, &why)
                                       : AudioProcessor::create(&why);
        if (_processor)
            log_line(QStringLiteral("✓ Audio processing: %1").arg(_processor->description()));
        else
            log_line(QStringLiteral("✗ Audio processing unavailable, sending raw audio: %1").arg(why));
    }
    return _processor != nullptr;
}

// `waiting_after`: samples the input still holds behind this block, so how long ago it was
// captured. The canceller follows an echo only a little later than the delay it is told, and
// it is told the device latencies, not the room's own: so the reference is held back in the
// ring until the device part is about FAR_END_LEAD_MS, leaving the canceller's range to the
// room.
void MediaStreamer::_process_block(long waiting_after) {
    SampleRing* ring = far_end ? &far_end->ring : nullptr;
    int delay_ms =
        _input_latency_ms + int((std::max(waiting_after, 0L) + _block_frames) * 1000 / SAMPLE_RATE);
    if (ring) {
        // The newest far-end block was handed to the device on average half a block ago, so
        // the oldest one queued plays that much sooner than a whole block after it.
        const int unqueued_ms = delay_ms + std::max(far_end->output_latency_ms.load(), 0) + CHUNK_MS / 2;
        // A block's worth and a half lies in the ring beyond the hold, on average, when a
        // block is processed: the callback's newest push and the phase between the two.
        // What the processor measured and moved so far still holds for a hold set anew.
        if (!_far_hold) {
            const long reported =
                long(
                    std::max(unqueued_ms - FAR_END_LEAD_MS - _block_frames * 1000 / SAMPLE_RATE * 3 / 2, 0)) *
                SAMPLE_RATE / 1000;
            _far_hold = std::size_t(std::max(reported - long(_far_skipped_seen), 0L));
        }
        // The processor's own delay makes up for the devices' error, so it leaves this as told;
        // what it skipped of the ring was an echo that came that much sooner than told.
        delay_ms =
            unqueued_ms - int((long(ring->available()) + long(_far_skipped_seen)) * 1000 / SAMPLE_RATE);
        _told_sum_ms += delay_ms;
        if (_processor->echo_lag_ms()) {
            _told_sum_ms = 0;
            _told_blocks = 0;
        } else if (++_told_blocks == _in_blocks(HOLD_CHECK_BLOCKS)) {
            const long error_ms = _told_sum_ms / long(_told_blocks) - FAR_END_LEAD_MS;
            if (std::abs(error_ms) > HOLD_RESYNC_MS) {
                const long hold = std::max(long(*_far_hold) + error_ms * SAMPLE_RATE / 1000, 0L);
                if (std::size_t(hold) < *_far_hold)
                    ring->discard(*_far_hold - std::size_t(hold));
                else
                    _processor->realign();
                _far_hold = std::size_t(hold);
            }
            _told_sum_ms = 0;
            _told_blocks = 0;
        }
    }
    const Clock::time_point start = Clock::now();
    const bool ok = _processor->process(_block.data(), _block.size(), ring, delay_ms, _far_hold.value_or(0));
    processing_ns += std::uint64_t(std::chrono::nanoseconds(Clock::now() - start).count());
    ++blocks_processed;
    told_delay_ms = delay_ms;
    told_delay_total_ms += delay_ms;
    far_shortfalls = _processor->far_shortfalls();
    if (ring && _far_hold &&
        (_processor->far_delay() != _far_delay_seen || _processor->far_skipped() != _far_skipped_seen)) {
        const std::uint64_t skipped =
            _processor->far_skipped() - std::exchange(_far_skipped_seen, _processor->far_skipped());
        _far_hold = *_far_hold - std::min<std::size_t>(*_far_hold, skipped);
        const long moved_ms =
            (long(_processor->far_delay()) - long(_far_delay_seen) - long(skipped)) * 1000 / SAMPLE_RATE;
        _far_delay_seen = _processor->far_delay();
        log_line(
            QStringLiteral("Audio processing: echo heard %1 ms after its reference, reference moved %2 ms")
                .arg(_processor->echo_lag_ms().value_or(0))
                .arg(moved_ms));
    }
    if (++_blocks_since_metric >= _in_blocks(METRIC_EVERY_BLOCKS)) {
        _blocks_since_metric = 0;
        estimated_delay_ms = _processor->estimated_delay_ms();
    }
    if (!ok) {
        // A block half processed is worse than a raw one; the rest of the call goes raw.
        log_line(QStringLiteral("✗ Audio processing failed, sending raw audio for the rest of the call"));
        _processor.reset();
    }
}

void MediaStreamer::_reset_far_hold() {
    _far_hold.reset();
    _told_sum_ms = 0;
    _told_blocks = 0;
    if (_processor) _processor->realign();
}

// On a helper thread of run(), so audio flows while a slow camera opens.
void MediaStreamer::_open_camera() {
    if (selected_camera == NO_CAMERA) return;
    try {
        const std::optional<int> index = camera_index(selected_camera);
        if (!index) return;
        if (!take_camera(*index, running)) return;
        std::unique_ptr<CameraCapture> cap;
        try {
            cap = _try_backends(*index);
        } catch (...) {
            give_back_camera(*index);
            throw;
        }
        if (!cap) {
            give_back_camera(*index);
            return;
        }
        camera_cap = std::move(cap);
        _held_camera = *index;
        camera_ready = true;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Camera init error: %1").arg(error_message(e)));
    }
}

// The first back-end that opens the camera and gives a frame, or nullptr.
std::unique_ptr<CameraCapture> MediaStreamer::_try_backends(int index) {
    for (const Backend& backend : camera_backends()) {
        // A stop during the open ends it at the next back-end.
        if (!running) return nullptr;
        std::unique_ptr<CameraCapture> cap;
        try {
            cap = open_camera(index, backend.api);
            if (!cap->is_opened()) {
                release_quietly(*cap);
                log_line(QStringLiteral("Camera backend %1: isOpened=False, skipping").arg(backend.name));
                continue;
            }
            cap->configure(480, 360, 15, 1);
            for (int i = 0; i < WARM_UP_GRABS; ++i)
                cap->grab();
            BgrFrame frame;
            if (!cap->read(frame) || frame.empty()) {
                release_quietly(*cap);
                log_line(QStringLiteral("Camera backend %1: read() returned no frame, skipping")
                             .arg(backend.name));
                continue;
            }
            log_line(QStringLiteral("✓ Camera: %1x%2 @ 15 fps (%3)")
                         .arg(frame.width)
                         .arg(frame.height)
                         .arg(backend.name));
            return cap;
        } catch (const std::exception& e) {
            log_line(QStringLiteral("Camera backend %1 error: %2").arg(backend.name, error_message(e)));
            if (cap) release_quietly(*cap);
        }
    }
    log_line(QStringLiteral("✗ Camera: no backend produced a valid frame"));
    return nullptr;
}

void MediaStreamer::_release_camera() {
    camera_ready = false;
    if (camera_cap) {
        release_quietly(*camera_cap);
        camera_cap.reset();
    }
    if (_held_camera) give_back_camera(*std::exchange(_held_camera, std::nullopt));
}

void MediaStreamer::_find_microphone() {
    if (selected_mic == NO_MICROPHONE) return;
    try {
        ensure_audio_system();
        const std::optional<int> found = find_input_device(selected_mic);
        if (!found) return;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*found);
        audio_device_idx = *found;
        log_line(QStringLiteral("✓ Mic: device %1 (%2)")
                     .arg(*found)
                     .arg(info ? QString::fromUtf8(info->name) : QString()));
    } catch (const std::exception& e) {
        audio_device_idx.reset();
        log_line(QStringLiteral("Mic init error: %1").arg(error_message(e)));
    }
}

// Opened whether or not the sender is muted, so that unmuting during the call brings audio;
// the loop starts it only while the sender listens.
PaStreamHandle MediaStreamer::_open_audio_input() {
    if (!audio_device_idx) return {};
    try {
        ensure_audio_system();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*audio_device_idx);
        if (!info) check_pa(paInvalidDevice);
        PaStreamParameters params{};
        params.device = *audio_device_idx;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        // The device's low latency, but a buffer that holds whole blocks: a blocking input hands
        // over each period as soon as it is captured, so what the buffer holds beyond that is
        // room for a slow pass, not delay.
        params.suggestedLatency = std::max(info->defaultLowInputLatency, INPUT_LATENCY_S);
        PaStreamHandle stream =
            PaStreamHandle::open(&params, nullptr, SAMPLE_RATE, INPUT_PERIOD_FRAMES, paNoFlag);
        log_line(
            QStringLiteral("✓ Audio input: 16 kHz, %1 ms chunks").arg(_block_frames * 1000 / SAMPLE_RATE));
        if (const PaStreamInfo* granted = Pa_GetStreamInfo(stream.get()))
            log_line(
                QStringLiteral("✓ Audio input latency: device low %1 ms, buffer asked %2 ms, granted %3 ms, "
                               "period %4 ms")
                    .arg(int(info->defaultLowInputLatency * 1000.0 + 0.5))
                    .arg(int(params.suggestedLatency * 1000.0 + 0.5))
                    .arg(int(granted->inputLatency * 1000.0 + 0.5))
                    .arg(INPUT_PERIOD_FRAMES * 1000 / SAMPLE_RATE));
        return stream;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Audio stream init error: %1").arg(error_message(e)));
        return {};
    }
}

// Mute stops the input stream rather than leaving it unread: an open stream that is not read
// keeps capturing, and past PortAudio's own buffer the sound server holds seconds of it, which
// the first reads after unmuting would send. A stopped stream drops what it held, and the
// restart on unmuting captures from that moment on.
bool MediaStreamer::_start_listening(PaStreamHandle& input) {
    if (far_end) far_end->ring.discard_all();
    _reset_far_hold();
    // Taken before the start, so the time heard is never less than what the stream captured.
    _listen_start = Clock::now();
    _blocks_since_listen = 0;
    _mic_silent_since.reset();
    // A stream that would not stop was drained all along.
    if (Pa_IsStreamActive(input.get()) == 1) return true;
    const PaError started = input.start();
    if (started == paNoError) return true;
    log_line(QStringLiteral("Audio stream init error: %1").arg(pa_error_text(started)));
    return false;
}

void MediaStreamer::_stop_listening(PaStreamHandle& input) {
    const PaError stopped = input.stop();
    // A stream that would not stop is still read, and what it captures is dropped.
    if (stopped != paNoError) _discard_waiting_audio(input.get());
}

// Every complete block the stream holds, each its own chunk in capture order: a pass lasts
// longer than a block, so reading one per pass would drop audio. A block not yet complete waits
// for the next pass rather than holding this one: the sound server may deliver in bursts, and
// waiting out each gap would cost the camera its frames.
void MediaStreamer::_append_waiting_audio(void* stream, QByteArray& payload) {
    const long available = Pa_GetStreamReadAvailable(stream);
    const double heard_s = std::chrono::duration<double>(Clock::now() - _listen_start).count();
    const auto due = std::uint64_t(heard_s * CLOCK_TOLERANCE * SAMPLE_RATE / _block_frames) + 1;
    const long allowed = due > _blocks_since_listen ? long(due - _blocks_since_listen) : 0;
    // A host that cannot tell is read one block at a time, waiting for it.
    const long blocks = std::min(available < 0 ? 1 : available / _block_frames, allowed);
    _note_microphone_lump(available);
    payload.reserve(payload.size() + blocks * (5 + _block_frames * qsizetype(sizeof(float))));
    const bool processing = _processing_ready();
    if (far_end) {
        SampleRing& ring = far_end->ring;
        if (!processing) {
            ring.discard_all(); // stale by the time processing resumes
            _reset_far_hold();
        } else if (!_far_hold) {
            // What waited before processing began would put the reference behind its echo.
            const std::size_t keep = std::size_t(blocks) * std::size_t(_block_frames) + ring.capacity() / 2;
            if (ring.available() > keep) ring.discard(ring.available() - keep);
        } else if (const std::size_t keep =
                       *_far_hold + std::size_t(blocks) * std::size_t(_block_frames) + FAR_END_SLACK;
                   ring.available() > keep) {
            ring.discard(ring.available() - keep + FAR_END_SLACK / 2);
        }
    }
    for (long i = 0; i < blocks; ++i) {
        const PaError err = Pa_ReadStream(stream, _block.data(), unsigned(_block_frames));
        if (err != paNoError && err != paInputOverflowed) return;
        if (read_tap) read_tap(_block.data(), _block.size());
        if (processing && _processor) _process_block(available - (i + 1) * _block_frames);
        sent_level.store(block_rms(_block.data(), _block.size()), std::memory_order_relaxed);
        const qsizetype before = payload.size();
        if (!_opus ||
            !_opus->append_frames(payload, _block.data(), _block_frames / glw::OPUS_FRAME_SAMPLES)) {
            // A block the encoder fails on goes raw: our own peer reads both. A raw chunk is a
            // whole block, though, so a lone frame is left out and the peer conceals its place.
            if (_block_frames == FRAMES_PER_CHUNK)
                append_media_chunk(payload, AUDIO_TAG,
                                   QByteArrayView(reinterpret_cast<const char*>(_block.data()), CHUNK_BYTES));
            else
                _opus->skip_frames(_block_frames / glw::OPUS_FRAME_SAMPLES);
        }
        audio_bytes_sent += std::uint64_t(payload.size() - before);
        ++blocks_captured;
        ++_blocks_since_listen;
    }
}

// Said once a call, so a report of a long delay or of gaps names the microphone when it is the cause.
void MediaStreamer::_note_microphone_lump(long available) {
    const Clock::time_point now = Clock::now();
    if (available >= 0 && available < _block_frames) {
        if (!_mic_silent_since && _blocks_since_listen > 0) _mic_silent_since = now;
        return;
    }
    const std::optional<Clock::time_point> since = std::exchange(_mic_silent_since, std::nullopt);
    if (_lump_reported || !since || now - *since < LUMP_WAIT) return;
    _lump_reported = true;
    log_line(
        QStringLiteral("⚠ Microphone: no audio for %1 ms, then all of it at once: it holds its audio back, "
                       "so the peer hears it late and loses what overflows its queue")
            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count()));
}

// Blocks go more often than the camera's 15 frames a second: frames are held to that rate on
// average, so a source that never waits (a file) is not sent faster. The design's pass is that
// rate already.
bool MediaStreamer::_frame_due(bool on_capture, Clock::time_point now) {
    const double elapsed_s =
        _frame_credit_at ? std::chrono::duration<double>(now - *_frame_credit_at).count() : 1.0;
    _frame_credit_at = now;
    _frame_credit = std::min(_frame_credit + elapsed_s * 1000.0 / double(PASS_MS), 3.0);
    return !on_capture || _frame_credit >= 1.0;
}

// Until the microphone holds a whole block that the clock allows to be sent (see
// _append_waiting_audio), so the next pass sends it at once. A microphone that stalls holds the
// pass no longer than the design's pass, so frames still go.
void MediaStreamer::_wait_for_microphone(void* stream, Clock::time_point pass_start) {
    const Clock::time_point give_up = pass_start + std::chrono::milliseconds(PASS_MS);
    while (running) {
        const long available = Pa_GetStreamReadAvailable(stream);
        const Clock::time_point now = Clock::now();
        if (available < 0) {
            std::this_thread::sleep_until(give_up);
            return;
        }
        const auto due = _listen_start +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             double(_blocks_since_listen) * _block_frames / (SAMPLE_RATE * CLOCK_TOLERANCE)));
        if ((available >= _block_frames && now >= due) || now >= give_up) return;
        const Clock::duration wait =
            available >= _block_frames
                ? due - now
                : std::chrono::microseconds((_block_frames - available) * 1000000L / SAMPLE_RATE);
        std::this_thread::sleep_for(
            std::clamp<Clock::duration>(wait, std::chrono::milliseconds(1), give_up - now));
    }
}

// Reads and drops what the stream holds.
void MediaStreamer::_discard_waiting_audio(void* stream) {
    for (long blocks = Pa_GetStreamReadAvailable(stream) / _block_frames; blocks > 0; --blocks) {
        const PaError err = Pa_ReadStream(stream, _block.data(), unsigned(_block_frames));
        if (err != paNoError && err != paInputOverflowed) return;
    }
}

// The camera's own thread. A read waits for the camera's next frame; done in the pass, a slow
// camera (10 or 7 fps) would stretch every pass and the microphone's input would overflow. One
// frame is read ahead and the next only once the pass has taken it, so a source that never
// waits (a file) is read no faster than it is sent.
void MediaStreamer::_camera_thread() {
    _open_camera();
    if (!camera_ready) return;
    BgrFrame frame;
    while (running) {
        try {
            if (!camera_cap->read(frame) || frame.empty()) {
                QThread::msleep(NO_FRAME_SLEEP_MS);
                continue;
            }
        } catch (const std::exception& e) {
            log_line(QStringLiteral("Video capture error: %1").arg(error_message(e)));
            QThread::msleep(FAILED_PASS_SLEEP_MS);
            continue;
        }
        if (frame_tap && video_enabled) frame_tap(frame);
        std::unique_lock guard(_frame_lock);
        std::swap(frame, *_ready_frame);
        _frame_waiting = true;
        _frame_changed.notify_all();
        _frame_changed.wait(guard, [this] { return !_frame_waiting || !running; });
    }
}

bool MediaStreamer::_take_frame(std::chrono::milliseconds wait) {
    std::unique_lock guard(_frame_lock);
    if (!_frame_changed.wait_for(guard, wait, [this] { return _frame_waiting; })) return false;
    std::swap(*_frame, *_ready_frame);
    _frame_waiting = false;
    _frame_changed.notify_all();
    return true;
}

bool MediaStreamer::_append_frame(QByteArray& payload, std::chrono::milliseconds wait) {
    try {
        if (!_take_frame(wait) || _frame->empty()) return false;
        if (!_encoder.encode(_frame->pixels.data(), _frame->width, _frame->height, _frame->stride(),
                             jpeg_quality))
            throw GlwError(_encoder.error().toStdString());
        append_media_chunk(payload, VIDEO_TAG, _encoder.data());
        ++frames_sent;
        return true;
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Video capture error: %1").arg(error_message(e)));
    }
    return false;
}

void MediaStreamer::run() {
    if (!running) return; // stopped before the loop began: open nothing
    if (send_opus) {
        auto encoder = std::make_unique<glw::OpusVoiceEncoder>(glw::LINK_LADDER[0].opus_bps);
        if (encoder->ok()) {
            _opus = std::move(encoder);
            opus_bps = _opus->bitrate();
            // Sent as captured, each frame goes at once: the voice waits only for its own 20 ms.
            if (send_on_capture) _block_frames = glw::OPUS_FRAME_SAMPLES;
            log_line(QStringLiteral("✓ Voice: Opus %1 kbit/s, 20 ms frames, %2 a chunk")
                         .arg(_opus->bitrate() / 1000)
                         .arg(_block_frames / glw::OPUS_FRAME_SAMPLES));
        } else {
            log_line(
                QStringLiteral("✗ Opus encoder unavailable, sending raw audio: %1").arg(encoder->error()));
        }
    }
    _block.assign(std::size_t(_block_frames), 0.0f);
    block_ms = _block_frames * 1000 / SAMPLE_RATE;
    _find_microphone();
    std::thread camera_thread;
    try {
        camera_thread = std::thread([this] { _camera_thread(); });
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Camera init error: %1").arg(error_message(e)));
    }
    {
        PaStreamHandle audio_input = _open_audio_input();
        _capture_loop(audio_input);
    }
    // A loop ended by a failed send ends the sender too; a camera still waiting for its slot
    // must not hold the thread.
    running = false;
    {
        std::lock_guard guard(_frame_lock);
        _frame_changed.notify_all();
    }
    if (camera_thread.joinable()) camera_thread.join();
    _release_camera();
}

void MediaStreamer::_capture_loop(PaStreamHandle& input) {
    PaStream* const stream = input.get();
    if (stream)
        if (const PaStreamInfo* info = Pa_GetStreamInfo(stream))
            input_latency_ms = _input_latency_ms = int(info->inputLatency * 1000.0 + 0.5);
    // Whether the stream was started for the sender listening; a start that failed is tried
    // again at the next unmute, not at every pass.
    bool listening = false;
    bool start_failed = false;
    while (running) {
        const Clock::time_point pass_start = Clock::now();
        try {
            QByteArray payload;
            const bool muted = is_muted;
            if (muted || !listening) sent_level.store(0.0f, std::memory_order_relaxed);
            if (stream) {
                if (muted) {
                    if (listening)
                        _stop_listening(input);
                    else if (Pa_IsStreamActive(stream) == 1)
                        _discard_waiting_audio(stream);
                    listening = false;
                    start_failed = false;
                } else if (!listening && !start_failed) {
                    listening = _start_listening(input);
                    start_failed = !listening;
                }
            }
            _adapt_to_link(pass_start);
            const bool live = !muted && listening && Pa_IsStreamActive(stream) == 1;
            const bool on_capture = live && send_on_capture;
            if (live) _append_waiting_audio(stream, payload);
            // Sent on capture, a block does not wait for a frame: a frame not ready goes with
            // the next block, 60 ms later at most. Behind on the link, the picture waits and the
            // voice goes on alone.
            if (video_enabled && camera_ready && _frame_due(on_capture, pass_start)) {
                if (_opus && !_link.send_frame)
                    ++frames_held_back;
                else if (_append_frame(payload, on_capture ? std::chrono::milliseconds(0) : FRAME_WAIT))
                    _frame_credit = std::max(_frame_credit - 1.0, 0.0);
            }
            if (!payload.isEmpty()) {
                try {
                    peer_socket->send_data(payload, DataPacketType::MEDIA);
                    ++packets_sent;
                } catch (const std::exception& e) {
                    // After a stop the teardown shuts the connection down under a pass in
                    // flight; only a failure during the call is news.
                    if (running) log_line(QStringLiteral("Media send error: %1").arg(error_message(e)));
                    return;
                }
            }
            // The pass's own work (a camera read waits for the next frame) counts towards its
            // length: sleeping a fixed time after it would halve a 15 fps camera.
            if (on_capture)
                _wait_for_microphone(stream, pass_start);
            else
                std::this_thread::sleep_until(pass_start + std::chrono::milliseconds(PASS_MS));
            ++passes;
        } catch (const std::exception& e) {
            log_line(QStringLiteral("MediaStreamer loop error: %1").arg(error_message(e)));
            QThread::msleep(FAILED_PASS_SLEEP_MS);
        }
    }
}

void MediaStreamer::stop_stream() {
    running = false;
}
