#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include "media/device_search.h"

// The camera file's label is "File: {name}"; it stands for this index, which no device has.
inline const QString FILE_CAMERA_PREFIX = QStringLiteral("File: ");
inline constexpr int FILE_CAMERA_INDEX = -1;

// The OpenCV device index carried by a camera label: FILE_CAMERA_INDEX for the camera file,
// else a trailing "[digits]", else a trailing "Camera", white space and digits; the bracket
// wins when both match.
std::optional<int> camera_index(const QString& label);

// Camera labels "{name} [{i}]" for every index that opens, probing max(names, 4) indices
// in turn; names come from Qt by position, "Camera {i}" where Qt names too few. A throw from
// `opens` ends the probing and keeps what was found.
QStringList camera_labels(const QStringList& qt_names, const std::function<bool(int index)>& opens);

// Element 1 (the first device found) when there is one, else the placeholder.
QString default_selection(const QStringList& list);

// How a device took a stream of the call's format in one direction, asked at detection.
enum class StreamCheck {
    Accepted,
    Busy,    // held by another program now; it may be free when a call starts
    Refused, // no stream that way, whatever channels it reports (a source-only PCM of the sound server)
};

// The labels a box offers: the devices with channels in the direction that do not refuse a
// stream there, names trimmed, each once, in device order. `check` is asked only for devices
// that would add a label.
QStringList offered_audio_labels(const std::vector<AudioDeviceInfo>& devices, bool input,
                                 const std::function<StreamCheck(int index)>& check);

// The selection after detecting microphones or speakers: the system's default device when the
// list offers it, else the first device found, else the placeholder.
QString default_audio_selection(const QStringList& list, const std::optional<QString>& system_default);

// A label stored by the previous run, if it can be brought back: present, not empty, listed.
std::optional<QString> restorable_label(const std::optional<QString>& saved, const QStringList& list);

// What the window stores for one device kind when it closes: the selection, unless detection
// has not run or found nothing but the placeholder (list of one); then the saved choice stays,
// or the selection when there is none.
QString choice_to_store(bool detected, const QStringList& list, const QString& selected,
                        const std::optional<QString>& saved);

// Text of a device test's result box, and of the box for all three tests in order
// (camera, microphone, speaker).
QString test_result_text(bool ok, const QString& message);
QString hardware_summary_text(const std::pair<bool, QString>& camera, const std::pair<bool, QString>& mic,
                              const std::pair<bool, QString>& speaker);
