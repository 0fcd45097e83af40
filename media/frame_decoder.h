#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QThread>

#include "media/incoming_media.h"
#include "media/smooth_scale.h"

// Decodes the peer's frames off the GUI thread, one decoder per call. It keeps only the newest
// frame not yet decoded, and decodes the next one only once the last has been delivered, so
// neither a fast peer nor a busy GUI thread makes frames pile up.
class FrameDecoder : public QThread { // deletes itself when finished
    Q_OBJECT

public:
    explicit FrameDecoder(QObject* parent = nullptr);
    // Waits for a decode still running: only for an owner that deletes the decoder early.
    ~FrameDecoder() override;

    // Any thread; replaces a frame not yet decoded, so only the newest is decoded.
    void submit(QByteArray jpeg);
    // Returns at once; the thread ends after the current decode, whose frame is not delivered.
    void stop();
    // Any thread: frames are delivered scaled to fit this size, shrunk while decoded when they
    // are larger (empty: as they came, or shrunk to a recording's size when larger than it).
    void set_view_size(QSize size);

    // Frames refused or not decodable so far, for tests and diagnostics.
    std::atomic<int> frames_dropped{0};
    // Tests: no frame waits to be decoded, is being decoded, or waits for its delivery.
    bool idle();

signals:
    // Queued to the GUI thread (the thread the decoder was created on). `full_size` is false
    // for a frame scaled for the view; one shrunk to a recording's size counts as whole.
    void frame_decoded(const QImage& image, bool full_size);

protected:
    void run() override;

private:
    QImage _decode(const QByteArray& jpeg, QSize view, bool* full_size);
    Q_INVOKABLE void _delivered();
    // A pooled image of `size` that no one else holds any longer, else null.
    QImage _recycled(QSize size);
    void _keep_for_reuse(const QImage& image);

    // `_lock` guards `_pending`, `_in_flight`, `_decoding`, `_stopping` and `_view_size`; it is held only to
    // hand a frame over, never while decoding.
    std::mutex _lock;
    std::condition_variable _wake;
    std::optional<QByteArray> _pending; // the queue of frames, bounded at one
    bool _in_flight = false;            // a decoded frame the GUI thread has not taken yet
    bool _decoding = false;
    bool _stopping = false;
    QSize _view_size;

    bool _warned_too_large = false; // decode thread only, like the next four
    bool _warned_coding = false;
    JpegDecoder _jpeg;
    ScalePlan _scale_plan;
    // Frames handed out before (decode thread only): the GUI thread lets one go a frame or two
    // later, and its pixels are then written again instead of a fresh image's.
    std::vector<QImage> _pool;
};
