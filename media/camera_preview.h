#pragma once

#include <atomic>
#include <memory>

#include <QString>
#include <QThread>

class CameraCapture;
class SelfViewMailbox;

// This side's camera between calls, for the self-view: opened, read and released on a thread of
// its own, so the GUI thread never waits on the device. Every frame goes to the mailbox. A call's
// sender takes the camera over once this has given it back (camera_hold.h). A finished preview
// deletes itself.
class CameraPreview : public QThread {
    Q_OBJECT

public:
    CameraPreview(QString camera, std::shared_ptr<SelfViewMailbox> mailbox, QObject* parent = nullptr);
    ~CameraPreview() override;

    // Any thread; returns at once. The thread ends after its current read and releases the camera.
    void stop();

    const QString camera;
    std::atomic<bool> running{true};

signals:
    // Queued: the camera gave a first frame, or could not be opened (with why).
    void opened();
    void failed(const QString& why);

protected:
    void run() override;

private:
    std::unique_ptr<CameraCapture> _open(int index);

    const std::shared_ptr<SelfViewMailbox> _mailbox;
};
