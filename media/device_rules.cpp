/*
 * Holds the rules for device labels as functions that work only on their arguments and the
 * callbacks given to them. camera_labels writes the "[n]" suffix that camera_index later reads
 * back to find the device. The selection rules take element 0 of a list as a placeholder, so a
 * list of one offers no device.
 */
#include "media/device_rules.h"

#include <algorithm>
#include <exception>

#include <QRegularExpression>

std::optional<int> camera_index(const QString& label) {
    static const QRegularExpression bracket(QStringLiteral("\\[([0-9]+)\\]$"));
    static const QRegularExpression camera_word(QStringLiteral("Camera\\s+([0-9]+)$"));
    // Before the device rules: a file's name may well end in "[2]".
    if (label.startsWith(FILE_CAMERA_PREFIX)) return FILE_CAMERA_INDEX;
    // The bracket is tried first because it holds the real index: "Camera 1 [4]" gives 4, while a
    // plain "Camera 3" gives 3.
    for (const QRegularExpression* rule : {&bracket, &camera_word}) {
        const QRegularExpressionMatch match = rule->match(label);
        if (!match.hasMatch()) continue;
        bool ok = false;
        const int index = match.captured(1).toInt(&ok);
        // Digits beyond int range name no device.
        if (ok) return index;
        return std::nullopt;
    }
    return std::nullopt;
}

QStringList camera_labels(const QStringList& qt_names, const std::function<bool(int index)>& opens) {
    QStringList labels;
    // At least indices 0 to 3 are probed, even with fewer names: two names with 0 and 3 opening
    // give "{name} [0]" and "Camera 3 [3]".
    const int count = std::max(static_cast<int>(qt_names.size()), 4);
    // An exception from opens ends the probing but keeps the labels already found.
    try {
        for (int i = 0; i < count; ++i) {
            if (!opens(i)) continue;
            const QString name = i < qt_names.size() ? qt_names[i] : QStringLiteral("Camera %1").arg(i);
            labels.append(QStringLiteral("%1 [%2]").arg(name).arg(i));
        }
    } catch (const std::exception&) {
    }
    return labels;
}

QString default_selection(const QStringList& list) {
    // An empty list gives an empty string, since value(0) tolerates a missing element.
    return list.size() > 1 ? list[1] : list.value(0);
}

QStringList offered_audio_labels(const std::vector<AudioDeviceInfo>& devices, bool input,
                                 const std::function<StreamCheck(int index)>& check) {
    QStringList labels;
    for (const AudioDeviceInfo& device : devices) {
        if ((input ? device.max_input_channels : device.max_output_channels) <= 0) continue;
        const QString label = device.name.trimmed();
        // The name is compared first, so a repeated one is not checked again. A refused device
        // adds no label, which leaves its name open to a later device.
        if (labels.contains(label) || check(device.index) == StreamCheck::Refused) continue;
        labels.append(label);
    }
    return labels;
}

QString default_audio_selection(const QStringList& list, const std::optional<QString>& system_default) {
    // Element 0 is the placeholder, never the system's device.
    if (system_default && list.indexOf(*system_default) > 0) return *system_default;
    return default_selection(list);
}

std::optional<QString> restorable_label(const std::optional<QString>& saved, const QStringList& list) {
    if (saved && !saved->isEmpty() && list.contains(*saved)) return saved;
    return std::nullopt;
}

QString choice_to_store(bool detected, const QStringList& list, const QString& selected,
                        const std::optional<QString>& saved) {
    // Without a finished detection or a real device the saved label is kept, so a headset
    // unplugged for one session is not forgotten when nothing else is listed.
    if (detected && list.size() > 1) return selected;
    return saved ? *saved : selected;
}

QString test_result_text(bool ok, const QString& message) {
    return (ok ? QStringLiteral("✅") : QStringLiteral("❌")) + QStringLiteral("  ") + message;
}

QString hardware_summary_text(const std::pair<bool, QString>& camera, const std::pair<bool, QString>& mic,
                              const std::pair<bool, QString>& speaker) {
    QString text = QStringLiteral("Hardware Test Results:\n");
    const std::pair<QString, const std::pair<bool, QString>*> rows[] = {
        {QStringLiteral("Camera"), &camera},
        {QStringLiteral("Microphone"), &mic},
        {QStringLiteral("Speaker"), &speaker}};
    // Each row brings its own leading newline, which after the title's own leaves one blank line
    // above the camera's result.
    for (const auto& [kind, result] : rows)
        text += QStringLiteral("\n") +
                test_result_text(result->first, kind + QStringLiteral(": ") + result->second);
    return text;
}
