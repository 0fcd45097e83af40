#include "media/hardware_manager.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>
#elif defined(_WIN32)
#include "media/camera_names.h"
#else
#include <QCameraDevice>
#include <QMediaDevices>
#endif

#include <portaudio.h>

#include <QFile>
#include <QFileInfo>

#include "base/audio_format.h"
#include "base/error.h"
#include "base/log.h"
#include "media/audio_level.h"
#include "media/audio_system.h"
#include "media/camera_hold.h"
#include "media/camera_module.h"
#include "media/camera_source.h"
#include "media/device_rules.h"
#include "media/device_search.h"

namespace {

constexpr double TEST_RATE = 44100.0;
// A second and a half, long enough to say a few words and watch the level.
constexpr unsigned long MIC_TEST_FRAMES = 66150;
constexpr unsigned long MIC_TEST_PIECE_FRAMES = 2205;
constexpr unsigned long BEEP_FRAMES = 13230;
constexpr unsigned long BEEP_PAD_FRAMES = 4410; // 100 ms

#if defined(__linux__)
constexpr int CAMERA_BACKEND = CAMERA_API_V4L2;
#else
constexpr int CAMERA_BACKEND = CAMERA_API_ANY;
#endif
constexpr int PROBED_CAMERAS = 4;

PaStreamParameters mono_float(PaDeviceIndex device, bool input) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) check_pa(paInvalidDevice);
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    return params;
}

void append_new(QStringList& list, const QStringList& labels) {
    for (const QString& label : labels)
        if (!list.contains(label)) list.append(label);
}

// Whether the device takes a stream of the call's format that way. The sound server's PCMs
// report channels both ways, but a source cannot play: offered as a speaker, it failed only
// once the call or the test opened it.
StreamCheck stream_check(int index, bool input) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) return StreamCheck::Refused;
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    const QuietStderr quiet;
    const PaError checked = input ? Pa_IsFormatSupported(&params, nullptr, SAMPLE_RATE)
                                  : Pa_IsFormatSupported(nullptr, &params, SAMPLE_RATE);
    if (checked == paFormatIsSupported) return StreamCheck::Accepted;
    return checked == paDeviceUnavailable ? StreamCheck::Busy : StreamCheck::Refused;
}

QStringList audio_labels(bool input) {
    try {
        return offered_audio_labels(audio_devices(), input,
                                    [input](int index) { return stream_check(index, input); });
    } catch (const std::exception&) {
        // No audio system: the list stays its placeholder alone.
        return {};
    }
}

// The label of the system's default device that way, if there is one.
std::optional<QString> system_default_label(bool input) {
    try {
        ensure_audio_system();
        const PaDeviceIndex device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
        if (!info || !info->name) return std::nullopt;
        return QString::fromUtf8(info->name).trimmed();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the camera library's opener reports the index opened.
bool camera_opens(int index) {
    const std::unique_ptr<CameraCapture> capture = open_camera(index, CAMERA_BACKEND);
    const bool opened = capture->is_opened();
    capture->release();
    return opened;
}

#if defined(__linux__)
// The device's name when /dev/videoN is a video capture device, the test the V4L2 back-end
// makes first when it opens one. Asked of the driver directly, listing the cameras loads no
// video library.
std::optional<QString> v4l2_capture_card(int index) {
    const QByteArray path = "/dev/video" + QByteArray::number(index);
    const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    v4l2_capability caps{};
    int result;
    do {
        result = ::ioctl(fd, VIDIOC_QUERYCAP, &caps);
    } while (result < 0 && errno == EINTR);
    ::close(fd);
    if (result < 0) return std::nullopt;
    const std::uint32_t offered =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(offered & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;
    const char* card = reinterpret_cast<const char*>(caps.card);
    const QString name = QString::fromUtf8(card, qsizetype(strnlen(card, sizeof caps.card))).trimmed();
    return name.isEmpty() ? QStringLiteral("Camera %1").arg(index) : name;
}
#endif

// The camera file, listed only when a picture comes out of it: a file that is no video says so
// at start-up rather than leaving the user with a camera that shows nothing.
QStringList file_camera() {
    const QString label = file_camera_label();
    if (label.isEmpty()) return {};
    const QString path = QFile::decodeName(QByteArray::fromStdString(camera_file()));
    try {
        const std::unique_ptr<CameraCapture> capture = open_camera(FILE_CAMERA_INDEX, CAMERA_API_ANY);
        BgrFrame frame;
        const bool shows = capture->is_opened() && capture->read(frame) && !frame.empty();
        capture->release();
        if (shows) return {label};
        log_line(QStringLiteral("✗ Camera file %1: no picture could be read from it").arg(path));
    } catch (const std::exception& e) {
        log_line(QStringLiteral("✗ Camera file %1: %2").arg(path, error_message(e)));
    }
    return {};
}

QStringList probe_cameras() {
#if defined(__linux__)
    if (!camera_opener()) {
        QStringList names;
        std::vector<bool> opens;
        for (int index = 0; index < PROBED_CAMERAS; ++index) {
            const std::optional<QString> card = v4l2_capture_card(index);
            names.append(card.value_or(QString()));
            opens.push_back(card.has_value());
        }
        return camera_labels(names, [&](int index) { return bool(opens[std::size_t(index)]); });
    }
    return camera_labels({}, camera_opens);
#elif defined(_WIN32)
    return camera_labels(camera_opener() ? QStringList{} : directshow_camera_names(), camera_opens);
#else
    QStringList names;
    try {
        for (const QCameraDevice& device : QMediaDevices::videoInputs())
            names.append(device.description());
    } catch (const std::exception&) {
    }
    return camera_labels(names, camera_opens);
#endif
}

} // namespace

QString file_camera_label() {
    const std::string path = camera_file();
    if (path.empty()) return {};
    return FILE_CAMERA_PREFIX + QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName();
}

std::optional<QString> camera_file_problem(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return QStringLiteral("no such file");
    if (!info.isFile()) return QStringLiteral("not a file");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return file.errorString();
    return std::nullopt;
}

HardwareManager::HardwareManager(bool defer)
    : cameras{NO_CAMERA}
    , mics{NO_MICROPHONE}
    , speakers{NO_SPEAKER}
    , selected_camera(NO_CAMERA)
    , selected_mic(NO_MICROPHONE)
    , selected_speaker(NO_SPEAKER) {
    if (!defer) detect_all();
}

void HardwareManager::detect_all() {
    detect_cameras();
    detect_microphones();
    detect_speakers();
}

void HardwareManager::detect_cameras() {
    cameras = QStringList{NO_CAMERA};
    // First, so the file asked for on the command line is the default camera.
    append_new(cameras, file_camera());
    append_new(cameras, probe_cameras());
    selected_camera = default_selection(cameras);
}

void HardwareManager::detect_microphones() {
    mics = QStringList{NO_MICROPHONE};
    append_new(mics, audio_labels(true));
    selected_mic = default_audio_selection(mics, system_default_label(true));
}

void HardwareManager::detect_speakers() {
    speakers = QStringList{NO_SPEAKER};
    append_new(speakers, audio_labels(false));
    selected_speaker = default_audio_selection(speakers, system_default_label(false));
}

void HardwareManager::select_camera(const QString& name) {
    if (cameras.contains(name)) selected_camera = name;
}
void HardwareManager::select_mic(const QString& name) {
    if (mics.contains(name)) selected_mic = name;
}
void HardwareManager::select_speaker(const QString& name) {
    if (speakers.contains(name)) selected_speaker = name;
}

HardwareManager::TestResult HardwareManager::test_camera() {
    if (selected_camera == NO_CAMERA) return {false, QStringLiteral("No camera selected")};
    try {
        const std::optional<int> index = camera_index(selected_camera);
        if (!index) return {false, QStringLiteral("Unknown")};
        const std::unique_ptr<CameraCapture> capture = open_camera(*index, CAMERA_API_ANY);
        if (!capture->is_opened()) return {false, QStringLiteral("Unknown")};
        BgrFrame frame;
        const bool got_frame = capture->read(frame) && !frame.empty();
        capture->release();
        if (!got_frame) return {false, QStringLiteral("Capture failed")};
        return {true, QStringLiteral("Camera OK")};
    } catch (const std::exception& e) {
        return {false, error_message(e)};
    } catch (...) {
        return {false, QStringLiteral("Unknown error")};
    }
}

HardwareManager::TestResult HardwareManager::test_microphone(const std::function<void(float rms)>& on_level) {
    if (selected_mic == NO_MICROPHONE) return {false, QStringLiteral("No microphone selected")};
    try {
        // The same search the call's sender makes, and like the sender no fallback: testing
        // some other input would report on a device the call will not use.
        const std::optional<int> device = find_input_device(selected_mic);
        if (!device) return {false, QStringLiteral("Microphone not found: %1").arg(selected_mic)};
        const PaStreamParameters params = mono_float(*device, true);
        check_pa(Pa_IsFormatSupported(&params, nullptr, TEST_RATE));

        PaStreamHandle stream =
            PaStreamHandle::open(&params, nullptr, TEST_RATE, paFramesPerBufferUnspecified, paClipOff);
        check_pa(Pa_StartStream(stream.get()));
        std::vector<float> samples(MIC_TEST_FRAMES);
        // In pieces, so the level shows while the user speaks.
        for (unsigned long at = 0; at < MIC_TEST_FRAMES; at += MIC_TEST_PIECE_FRAMES) {
            const unsigned long n = std::min(MIC_TEST_PIECE_FRAMES, MIC_TEST_FRAMES - at);
            const PaError read = Pa_ReadStream(stream.get(), samples.data() + at, n);
            // An overflow lost earlier input, but the block read is whole.
            if (read != paInputOverflowed) check_pa(read);
            if (on_level) on_level(block_rms(samples.data() + at, n));
        }
        check_pa(stream.stop());

        double sum = 0.0;
        for (float sample : samples)
            sum += std::fabs(sample);
        const double level = sum / samples.size();
        return {true, QStringLiteral("Mic OK (avg level: %1)").arg(level, 0, 'f', 5)};
    } catch (const std::exception& e) {
        return {false, error_message(e)};
    } catch (...) {
        return {false, QStringLiteral("Unknown error")};
    }
}

HardwareManager::TestResult HardwareManager::test_speaker() {
    if (selected_speaker == NO_SPEAKER) return {false, QStringLiteral("No speaker selected")};
    try {
        // Silence on both sides of the beep: a stream that runs short as it starts on a busy
        // device, or loses its last period as it drains, clips the silence, not the beep.
        std::vector<float> tone(BEEP_PAD_FRAMES + BEEP_FRAMES + BEEP_PAD_FRAMES, 0.0f);
        for (unsigned long i = 0; i < BEEP_FRAMES; ++i) {
            const double t = 0.3 * static_cast<double>(i) / static_cast<double>(BEEP_FRAMES - 1);
            tone[BEEP_PAD_FRAMES + i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * t));
        }

        // The player's search: the selected speaker, else the default output like a call.
        const PaStreamParameters params = mono_float(speaker_device(selected_speaker), false);
        check_pa(Pa_IsFormatSupported(nullptr, &params, TEST_RATE));

        PaStreamHandle stream =
            PaStreamHandle::open(nullptr, &params, TEST_RATE, paFramesPerBufferUnspecified, paClipOff);
        check_pa(Pa_StartStream(stream.get()));
        const PaError written =
            Pa_WriteStream(stream.get(), tone.data(), static_cast<unsigned long>(tone.size()));
        if (written != paOutputUnderflowed) check_pa(written);
        // Stopping (not aborting) waits until the last buffer has been played.
        check_pa(stream.stop());
        return {true, QStringLiteral("Beep played!")};
    } catch (const std::exception& e) {
        return {false, error_message(e)};
    } catch (...) {
        return {false, QStringLiteral("Unknown error")};
    }
}

DeviceDetector::DeviceDetector(QObject* parent)
    : QThread(parent) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void DeviceDetector::run() {
    try {
        HardwareManager found(true);
        found.detect_all();
        emit detected(found.cameras, found.mics, found.speakers, found.selected_mic, found.selected_speaker);
    } catch (const std::exception& e) {
        emit failed(error_message(e));
    } catch (...) {
        emit failed(QStringLiteral("Unknown error"));
    }
}

DeviceTester::DeviceTester(const HardwareManager& inventory, QList<Kind> kinds, bool camera_in_call,
                           QObject* parent)
    : QThread(parent)
    , _inventory(inventory)
    , _kinds(std::move(kinds))
    , _camera_in_call(camera_in_call) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void DeviceTester::run() {
    QList<bool> oks;
    QStringList messages;
    for (const Kind kind : _kinds) {
        // Each test runs whatever the earlier ones gave; none of them throws.
        HardwareManager::TestResult result;
        switch (kind) {
        case Kind::Camera:
            // The call's sender holds the camera; a second open would fail and blame the device.
            if (_camera_in_call) {
                result = {false, QStringLiteral("The call is using the camera")};
            } else {
                // The self-view may be giving the camera back just now: the test waits for it.
                const std::optional<int> index = camera_index(_inventory.selected_camera);
                const std::atomic<bool> waiting{true};
                if (index) take_camera(*index, waiting);
                result = _inventory.test_camera();
                if (index) give_back_camera(*index);
            }
            break;
        case Kind::Microphone:
            result = _inventory.test_microphone([this](float rms) { emit mic_level(rms); });
            break;
        case Kind::Speaker:
            result = _inventory.test_speaker();
            break;
        }
        oks.append(result.first);
        messages.append(result.second);
    }
    emit done(oks, messages);
}
