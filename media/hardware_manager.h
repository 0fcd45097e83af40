#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

// The device inventory: the cameras, microphones and speakers on offer and the one of each
// the user has chosen. Element 0 of each list is its placeholder; a selection is always listed.
class HardwareManager {
public:
    // (ok, message) of one device test.
    using TestResult = std::pair<bool, QString>;

    explicit HardwareManager(bool defer = false);

    void detect_all();
    void detect_cameras();
    void detect_microphones();
    void detect_speakers();

    void select_camera(const QString& name);
    void select_mic(const QString& name);
    void select_speaker(const QString& name);

    // One-shot tests of the selected devices; they never throw.
    TestResult test_camera();
    // `on_level`, when set, sees the loudness (RMS) of each twentieth of a second as it is heard.
    TestResult test_microphone(const std::function<void(float rms)>& on_level = {});
    TestResult test_speaker();

    QStringList cameras;
    QStringList mics;
    QStringList speakers;
    QString selected_camera;
    QString selected_mic;
    QString selected_speaker;
};

inline const QString NO_CAMERA = QStringLiteral("No Camera");
inline const QString NO_MICROPHONE = QStringLiteral("No Microphone");
inline const QString NO_SPEAKER = QStringLiteral("No Speaker");

// The camera file's entry in the camera list, "File: {file name}"; empty while none is offered
// (set_camera_file, camera_source.h). Detection lists it first, when a picture can be read.
QString file_camera_label();
// Why `path` cannot serve as the camera file, found without reading it as video: it is
// missing, not a file, or not readable. Nothing when it may serve.
std::optional<QString> camera_file_problem(const QString& path);

// Start-up detection off the GUI thread: detect_all of an inventory of its own, the lists and
// its default microphone and speaker back by `detected`. The window keeps its own inventory and
// copies the lists over. A finished detector deletes itself.
class DeviceDetector : public QThread {
    Q_OBJECT

public:
    explicit DeviceDetector(QObject* parent = nullptr);

signals:
    void detected(QStringList cameras, QStringList mics, QStringList speakers, QString default_mic,
                  QString default_speaker);
    void failed(QString reason);

protected:
    void run() override;
};

// The device tests off the GUI thread, on a copy of the inventory taken when they were asked
// for; the results come back by `done`, in the order asked. A camera the call holds is not
// opened: its result says so. A finished tester deletes itself.
class DeviceTester : public QThread {
    Q_OBJECT

public:
    enum class Kind { Camera, Microphone, Speaker };

    DeviceTester(const HardwareManager& inventory, QList<Kind> kinds, bool camera_in_call,
                 QObject* parent = nullptr);

signals:
    void done(QList<bool> oks, QStringList messages);
    // While the microphone is tested: the loudness of what it hears, live.
    void mic_level(float rms);

protected:
    void run() override;

private:
    HardwareManager _inventory;
    const QList<Kind> _kinds;
    const bool _camera_in_call;
};
