/*
 * Turns media that arrives unevenly into a sound file and a video file of matching length. Sound
 * is written on arrival, after any silence its pause calls for; a picture is only held, and is
 * written when a later frame, catch_up or finish finds its slots due. The first chunk or frame
 * fixes the start both sound and silence are measured from. Callers pass times that do not go
 * back, call catch_up regularly and end with finish. Write failures do not leave the session: a
 * sound error is kept in _audio_error, a video error is logged.
 */
#include "media/recording_session.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <sndfile.h>

#include "base/audio_format.h"
#include "base/error.h"
#include "base/log.h"
#include "media/camera_module.h"

WavFile::WavFile(const QString& path) {
    SF_INFO info{};
    info.samplerate = SAMPLE_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    _file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!_file)
        throw GlwError(std::string("cannot write ") + path.toStdString() + ": " + sf_strerror(nullptr));
    sf_command(_file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

WavFile::~WavFile() {
    close();
}

void WavFile::write(const float* samples, std::size_t count) {
    if (!_file) throw GlwError("the audio file is closed");
    _converted.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        _converted[i] = wav_sample(samples[i]);
    const sf_count_t written = sf_write_short(_file, _converted.data(), sf_count_t(count));
    if (written != sf_count_t(count))
        throw GlwError(std::string("audio file write failed: ") + sf_strerror(_file));
    // Counted only after a whole block, since the silence rules take this number for the sound's
    // position in the file.
    _frames += written;
}

void WavFile::write_silence(std::int64_t count) {
    if (!_file) throw GlwError("the audio file is closed");
    // A quarter of a second of zeros, shared by all files, so a long pause needs no large buffer.
    static const std::vector<std::int16_t> zeros(std::size_t(SAMPLE_RATE) / 4);
    while (count > 0) {
        const sf_count_t block = sf_count_t(std::min<std::int64_t>(count, std::int64_t(zeros.size())));
        const sf_count_t written = sf_write_short(_file, zeros.data(), block);
        if (written != block) throw GlwError(std::string("audio file write failed: ") + sf_strerror(_file));
        _frames += written;
        count -= written;
    }
}

void WavFile::close() {
    if (_file) sf_close(_file);
    // Cleared so that the destructor, which runs after finish has closed the file, does not close
    // it again.
    _file = nullptr;
}

RecordingSession::RecordingSession(QString video, QString audio)
    : video_path(std::move(video))
    , audio_path(std::move(audio)) {}

RecordingSession::~RecordingSession() {
    // A session dropped without finish still leaves complete files behind.
    try {
        if (_writer_open) _writer->release();
    } catch (const std::exception&) {
    }
}

void RecordingSession::_start_clock(std::int64_t t) {
    if (_clock_started) return;
    _clock_started = true;
    _clock_start = t;
}

// A failure to write is kept for the end, as for a chunk.
void RecordingSession::_write_silence(std::int64_t count) {
    if (count <= 0 || !_audio) return;
    try {
        _audio->write_silence(count);
    } catch (const std::exception& e) {
        _audio_error = error_message(e);
        // Closes the file with what it already holds; the error text then keeps add_audio from
        // opening, and so truncating, it again.
        _audio.reset();
    }
}

bool RecordingSession::add_audio(QByteArrayView chunk, std::int64_t t) {
    // Checked before the error, so a malformed chunk is refused even after the sound file has
    // stopped.
    if (chunk.size() % qsizetype(sizeof(float)) != 0) return false;
    if (!_audio_error.isEmpty()) return true;
    // Copied out: the chunk's bytes need not be aligned for float.
    std::vector<float> samples(std::size_t(chunk.size()) / sizeof(float));
    std::memcpy(samples.data(), chunk.data(), std::size_t(chunk.size()));
    _start_clock(t);
    try {
        if (!_audio) {
            _audio = std::make_unique<WavFile>(audio_path);
            // Set only after the file has opened and never cleared, so has_audio stays true when a
            // later write fails.
            _audio_started = true;
        }
        // The peer was silent since the last chunk (or since the picture began): the pause
        // goes in first, so what follows is heard when it was said.
        _audio->write_silence(silence_before_chunk(t - _clock_start, _audio->frames()));
        _audio->write(samples.data(), samples.size());
    } catch (const std::exception& e) {
        _audio_error = error_message(e);
        _audio.reset();
    }
    return true;
}

void RecordingSession::add_frame(const QImage& image, std::int64_t t) {
    try {
        if (!_writer_open) {
            // After finish the file is not opened again, which would replace the finished video.
            if (_video_done || _writer_unavailable || image.isNull()) return;
            if (!_writer) {
                try {
                    _writer = camera_module().video_writer();
                } catch (const std::exception& e) {
                    log_line(QStringLiteral("✗ Recording: %1, video not saved").arg(error_message(e)));
                    _writer_unavailable = true;
                    return;
                }
            }
            for (const QString& codec : recording_codecs()) {
                const QByteArray c = codec.toLatin1();
                if (_writer->open(video_path.toStdString(), c.constData(), double(RECORDING_FPS),
                                  image.width(), image.height())) {
                    log_line(QStringLiteral("✓ Recording: %1x%2 @ 15fps codec=%3")
                                 .arg(image.width())
                                 .arg(image.height())
                                 .arg(codec));
                    _writer_open = true;
                    break;
                }
                // Lets go of the failed attempt before the next codec. If all fail, the writer is
                // kept and the next frame tries the list again.
                _writer->release();
            }
            if (!_writer_open) {
                log_line(QStringLiteral("✗ Recording: no codec worked, video not saved"));
                return;
            }
            _schedule.start(t);
            _start_clock(t);
        } else {
            // Must come before _held is replaced: the slots up to now belong to the older picture.
            // With frames at 0 and 200 ms, the first fills the slots at 0, 66.7 and 133.3 ms.
            _write_held(_schedule.due_before(t));
        }
        const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
        if (_held.isNull() || bgr.size() == _held.size())
            _held = bgr;
        else
            _held = bgr.scaled(_held.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Recording write error: %1").arg(error_message(e)));
    }
}

void RecordingSession::catch_up(std::int64_t t) {
    // Stands before the video check, because a recording with sound alone needs its pauses filled
    // too.
    if (_audio) _write_silence(silence_while_waiting(t - _clock_start, _audio->frames()));
    if (!_writer_open) return;
    try {
        _write_held(_schedule.due_before(t));
    } catch (const std::exception& e) {
        log_line(QStringLiteral("Recording write error: %1").arg(error_message(e)));
    }
}

void RecordingSession::_write_held(std::int64_t count) {
    // QImage pads each row to a multiple of 4 bytes, so the row length is passed on: 101 pixels
    // take 303 bytes but a row is 304.
    for (std::int64_t i = 0; i < count; ++i)
        _writer->write(_held.constBits(), _held.width(), _held.height(), int(_held.bytesPerLine()));
}

void RecordingSession::finish(std::int64_t t) {
    // With the sound 3.5 s behind, this writes 2.5 s of silence and the step below the last
    // second. A gap under one second is left as it is.
    catch_up(t);
    // A pause still running at the end lasts to the end, as the picture does.
    if (_audio) _write_silence(silence_before_chunk(t - _clock_start, _audio->frames()));
    if (_writer_open) {
        try {
            _writer->release();
        } catch (const std::exception& e) {
            log_line(QStringLiteral("Recording write error: %1").arg(error_message(e)));
        }
        _writer_open = false;
        // Keeps has_video true now that the writer is closed.
        _video_done = true;
    }
    _held = QImage();
    if (_audio) _audio->close();
}
