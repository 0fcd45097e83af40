/*
 * Reads one camera on a worker thread and passes its frames to a shared mailbox until told to
 * stop. run() turns the label into an index, waits for the process-wide hold on that camera, opens
 * it through the first back-end that works, then loops on reads. The atomic running flag carries
 * the stop request: the wait for the hold, the back-end loop and the read loop each check it.
 */
#include "media/camera_preview.h"

#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "base/error.h"
#include "media/camera_hold.h"
#include "media/camera_module.h"
#include "media/device_rules.h"
#include "media/self_view_feed.h"

namespace {

constexpr unsigned long NO_FRAME_SLEEP_MS = 10;
// A camera that gives nothing for this many reads in a row has gone away.
constexpr int MAX_FAILED_READS = 300;

// The back-ends a call's sender tries, in its order.
#if defined(_WIN32)
constexpr int BACKENDS[] = {CAMERA_API_MSMF, CAMERA_API_ANY, CAMERA_API_DSHOW};
#elif defined(__linux__)
constexpr int BACKENDS[] = {CAMERA_API_V4L2, CAMERA_API_ANY};
#else
constexpr int BACKENDS[] = {CAMERA_API_ANY};
#endif

void release_quietly(CameraCapture& cap) {
    try {
        cap.release();
    } catch (...) {
    }
}

} // namespace

CameraPreview::CameraPreview(QString camera, std::shared_ptr<SelfViewMailbox> mailbox, QObject* parent)
    : QThread(parent)
    , camera(std::move(camera))
    , _mailbox(std::move(mailbox)) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// Reached only once the thread has finished (or never started).
CameraPreview::~CameraPreview() = default;

void CameraPreview::stop() {
    running = false;
}

std::unique_ptr<CameraCapture> CameraPreview::_open(int index) {
    QString why = QStringLiteral("the camera gave no picture");
    for (const int api : BACKENDS) {
        if (!running) return nullptr;
        try {
            std::unique_ptr<CameraCapture> cap = open_camera(index, api);
            if (!cap->is_opened()) {
                release_quietly(*cap);
                continue;
            }
            // What a call asks, so the preview shows the picture the call will send.
            cap->configure(480, 360, 15, 1);
            return cap;
        } catch (const std::exception& e) {
            why = error_message(e);
        }
    }
    // Carries the text of the last exception, or the default when the back-ends merely reported
    // themselves unopened; a stop during the tries reports nothing.
    if (running) emit failed(why);
    return nullptr;
}

void CameraPreview::run() {
    const std::optional<int> index = camera_index(camera);
    if (!index) {
        emit failed(QStringLiteral("no camera selected"));
        return;
    }
    // False means stop() came during the wait: the hold was never taken, so it must not be given
    // back.
    if (!take_camera(*index, running)) return;
    std::unique_ptr<CameraCapture> cap = _open(*index);
    if (cap) {
        BgrFrame frame;
        bool first = true;
        int failed_reads = 0;
        while (running) {
            bool got = false;
            try {
                got = cap->read(frame) && !frame.empty();
            } catch (const std::exception& e) {
                emit failed(error_message(e));
                break;
            }
            if (!got) {
                // 300 misses in a row with a 10 ms sleep between them take about 3 seconds, plus
                // the time spent in read().
                if (++failed_reads >= MAX_FAILED_READS) {
                    emit failed(QStringLiteral("the camera stopped giving pictures"));
                    break;
                }
                QThread::msleep(NO_FRAME_SLEEP_MS);
                continue;
            }
            failed_reads = 0;
            if (std::exchange(first, false)) emit opened();
            _mailbox->put(frame);
        }
        release_quietly(*cap);
    }
    // Comes after the release, or a waiting sender could open the device while this capture still
    // has it. Also reached when _open() gave nullptr.
    give_back_camera(*index);
}
