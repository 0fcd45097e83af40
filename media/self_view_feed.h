#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QImage>
#include <QSize>
#include <QThread>

#include "media/camera_module.h"
#include "media/smooth_scale.h"

// Where this side's camera frames wait for the self-view: whoever holds the camera (a call's
// sender, or the preview between calls) puts each frame in, and only the newest waits. Shared
// between the sources and the scaler, so either may go first.
class SelfViewMailbox {
public:
    // Any thread: the frame, mirrored and, where the view shows it at half its size or less,
    // halved, in place of one still waiting; nothing once closed or while no view size is set.
    // Made here, on the thread that has just read or encoded the frame, it is read from a warm
    // cache, and only the picture (a quarter of the frame when halved) crosses to the scaler.
    void put(const BgrFrame& frame);
    // The scaler: waits for a picture or the close; false once closed. `into`'s last buffer is
    // kept for the next put; `camera` is the frame's own size.
    bool take(QImage& into, QSize& camera);
    // Any thread: the size the pictures are shown at.
    void set_view_size(QSize size);
    void close();
    bool closed();
    // Any thread: while not accepting (the self-view is hidden), put() costs a load and nothing else.
    std::atomic<bool> accepting{true};

    // For measurements: pictures made by put(), and the time spent making them.
    std::atomic<std::uint64_t> pictures_made{0};
    std::atomic<std::uint64_t> make_ns{0};

private:
    std::mutex _lock; // guards the seven below; held for a swap, never while a picture is made
    std::condition_variable _wake;
    QImage _waiting;
    QSize _waiting_camera;
    QImage _spare; // the buffer the next put() writes into
    QSize _view_size;
    bool _has_picture = false;
    bool _closed = false;
};

// Turns this side's camera frames into what the self-view shows, off the GUI thread: mirrored,
// as people expect to see themselves (by the mailbox), and scaled to fit the view. The newest
// picture waits to be taken. During a call the GUI thread takes it as it paints the peer's
// frame, so the corner costs no wake-up of its own, and one that a newer replaces before any
// frame took it is signalled rather than lost; when no peer's frame has taken one for pull_gap
// (between calls, or the peer's video stopped), each picture is signalled. The next is scaled
// only once a signalled one has been taken, so a busy GUI thread never makes them pile up. One per window; a
// finished scaler deletes itself.
class SelfViewScaler : public QThread {
    Q_OBJECT

public:
    explicit SelfViewScaler(std::shared_ptr<SelfViewMailbox> mailbox, QObject* parent = nullptr);
    ~SelfViewScaler() override;

    // Any thread: frames are scaled to fit this size (empty: none is delivered).
    void set_view_size(QSize size);
    // Returns at once; the thread ends after the frame it is scaling.
    void stop();

    // The GUI thread: the newest picture not yet taken, or a null one. `with_peer_frame`: taken
    // as the peer's frame is painted, which holds the signal back for pull_gap.
    QImage take_picture(bool with_peer_frame = false);
    static constexpr std::chrono::milliseconds PULL_GAP{100};
    // For tests: another gap than PULL_GAP (a peer's frame every 67 ms at 15 fps).
    void set_pull_gap(std::chrono::milliseconds gap);

    // For measurements: pictures delivered, and the time spent fitting them to the view.
    std::atomic<std::uint64_t> frames_scaled{0};
    std::atomic<std::uint64_t> scale_ns{0};

signals:
    // Queued to the thread the scaler was created on: a picture waits that no peer's frame
    // will take soon.
    void picture_ready();

protected:
    void run() override;

private:
    QImage _image_of(QSize size);

    const std::shared_ptr<SelfViewMailbox> _mailbox;
    std::mutex _lock; // guards the seven below
    std::condition_variable _taken;
    QImage _ready;
    QImage _older;           // made before _ready and taken by no peer's frame
    bool _signalled = false; // a picture was signalled and is not yet taken
    std::optional<std::chrono::steady_clock::time_point> _pulled_at;
    std::chrono::milliseconds _pull_gap = PULL_GAP;
    QSize _view_size;
    // Scaler thread only: the mailbox's picture before its scaling, the scaled ones handed out
    // before, whose pixels are written again once the GUI thread has let go of them, and what
    // the scaling between the two sizes needs.
    QImage _mirrored;
    std::vector<QImage> _pool;
    ScalePlan _plan;
};

// The picture of a BGR frame in RGB32, mirrored left to right, into `out` (resized to the frame
// when it differs).
void mirrored_rgb32(const BgrFrame& frame, QImage& out);
// The same at half the size in one pass, each pixel the mean of a 2 x 2 block, as scaling the
// full-size mirror down by half would make it: a picture shown smaller than half the camera's
// is never made whole.
void mirrored_halved_rgb32(const BgrFrame& frame, QImage& out);
