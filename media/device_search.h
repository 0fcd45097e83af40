#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

// One entry of PortAudio's device list, as the device rules see it.
struct AudioDeviceInfo {
    int index = 0;
    QString name; // as PortAudio reports it, untrimmed
    int max_input_channels = 0;
    int max_output_channels = 0;
};

// PortAudio's device list in index order, up to the first device it cannot describe.
// Throws GlwError with PortAudio's own text when PortAudio cannot be used.
std::vector<AudioDeviceInfo> audio_devices();

// Inventory labels of the devices with input (or output) channels: names trimmed, each once,
// in device order.
QStringList audio_device_labels(const std::vector<AudioDeviceInfo>& devices, bool input);

// The name rule the call, the player, the ring tone and the device tests use to turn a chosen
// label back into a device with input (or output) channels. Names and label are compared
// trimmed and case-sensitive: the first device whose name is the label wins; failing that,
// the first whose name is contained in the label. An empty name matches nothing.
std::optional<int> find_device(const std::vector<AudioDeviceInfo>& devices, const QString& label, bool input);

// The same over PortAudio's live device list. No fallback: a caller that wants the default
// device when nothing matches (the speaker side) asks Pa_GetDefaultOutputDevice itself.
// Throws GlwError with PortAudio's own text when PortAudio cannot be used.
std::optional<int> find_input_device(const QString& label);
std::optional<int> find_output_device(const QString& label);

// Where the player, the ring tone and the speaker test play: the selected speaker, else the
// default output device. Throws GlwError with PortAudio's text when there is neither.
int speaker_device(const QString& label);
