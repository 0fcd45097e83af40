/*
 * Turns PortAudio's device list into plain entries, and a chosen label back into a device index.
 * Each lookup by label takes a new list through audio_devices, which readies the audio system
 * first, and runs find_device over it; no list is kept between calls.
 */
#include "media/device_search.h"

#include <portaudio.h>

#include "media/audio_system.h"

std::vector<AudioDeviceInfo> audio_devices() {
    ensure_audio_system();
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // A negative count is an error code; reserve would take it as a huge unsigned size.
    check_pa(count);
    std::vector<AudioDeviceInfo> devices;
    devices.reserve(count);
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) break;
        devices.push_back({i, QString::fromUtf8(info->name ? info->name : ""), info->maxInputChannels,
                           info->maxOutputChannels});
    }
    return devices;
}

QStringList audio_device_labels(const std::vector<AudioDeviceInfo>& devices, bool input) {
    QStringList labels;
    for (const AudioDeviceInfo& device : devices) {
        if ((input ? device.max_input_channels : device.max_output_channels) <= 0) continue;
        const QString label = device.name.trimmed();
        if (!labels.contains(label)) labels.append(label);
    }
    return labels;
}

std::optional<int> find_device(const std::vector<AudioDeviceInfo>& devices, const QString& label,
                               bool input) {
    const QString wanted = label.trimmed();
    std::optional<int> contained;
    for (const AudioDeviceInfo& device : devices) {
        const int channels = input ? device.max_input_channels : device.max_output_channels;
        const QString name = device.name.trimmed();
        // Every string contains the empty string, so an unnamed device would match any label
        // below.
        if (channels <= 0 || name.isEmpty()) continue;
        if (name == wanted) return device.index;
        // Keeps looking, as an exact name may follow. For "USB Mic 2", devices "USB" then "USB
        // Mic" give "USB": the first contained, not the longest.
        if (!contained && wanted.contains(name, Qt::CaseSensitive)) contained = device.index;
    }
    return contained;
}

std::optional<int> find_input_device(const QString& label) {
    return find_device(audio_devices(), label, true);
}
std::optional<int> find_output_device(const QString& label) {
    return find_device(audio_devices(), label, false);
}

int speaker_device(const QString& label) {
    if (const std::optional<int> found = find_output_device(label)) return *found;
    // The search above has already run ensure_audio_system.
    const PaDeviceIndex fallback = Pa_GetDefaultOutputDevice();
    if (fallback == paNoDevice) check_pa(paDeviceUnavailable);
    return fallback;
}
