#include "media/frame_decoder.h"

#include <atomic>
#include <exception>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "media/incoming_media.h"
#include "media/recording_rules.h"
#include "media/smooth_scale.h"

FrameDecoder::FrameDecoder(QObject* parent)
    : QThread(parent) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

FrameDecoder::~FrameDecoder() {
    stop();
    wait();
}

void FrameDecoder::submit(QByteArray jpeg) {
    std::optional<QByteArray> replaced;
    bool free = false;
    {
        std::lock_guard guard(_lock);
        if (_stopping) return;
        replaced = std::exchange(_pending, std::move(jpeg));
        free = !_in_flight;
    }
    // A frame still on its way to the view wakes the thread once it is delivered.
    if (free) _wake.notify_one();
    // `replaced` is freed here, outside the lock.
}

void FrameDecoder::stop() {
    std::optional<QByteArray> dropped;
    {
        std::lock_guard guard(_lock);
        _stopping = true;
        dropped = std::exchange(_pending, std::nullopt);
    }
    _wake.notify_one();
}

void FrameDecoder::set_view_size(QSize size) {
    std::lock_guard guard(_lock);
    _view_size = size;
}

bool FrameDecoder::idle() {
    std::lock_guard guard(_lock);
    return !_pending && !_decoding && !_in_flight;
}

void FrameDecoder::_delivered() {
    bool waiting = false;
    {
        std::lock_guard guard(_lock);
        _in_flight = false;
        waiting = _pending.has_value();
    }
    // Only a frame that waited for this one needs the thread; a wake for nothing costs as much
    // as a small frame's decode on some machines.
    if (waiting) _wake.notify_one();
}

void FrameDecoder::run() {
    for (;;) {
        QByteArray jpeg;
        QSize view;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return _stopping || (_pending && !_in_flight); });
            if (_stopping) return;
            jpeg = std::move(*_pending);
            _pending.reset();
            view = _view_size;
            _decoding = true;
        }
        bool full_size = true;
        QImage image = _decode(jpeg, view, &full_size);
        jpeg = QByteArray();
        if (image.isNull()) {
            ++frames_dropped;
            std::lock_guard guard(_lock);
            _decoding = false;
            continue;
        }
        {
            std::lock_guard guard(_lock);
            _decoding = false;
            if (_stopping) return;
            _in_flight = true;
        }
        _keep_for_reuse(image);
        emit frame_decoded(image, full_size);
        image = QImage(); // the queued signal's copy and the pool's are the only ones left
        // Posted after the signal to the same thread, so it runs once the frame has been taken.
        // By name, so the call is built inside Qt: a functor built here would be read on the other
        // thread behind a queue ThreadSanitizer cannot see.
        QMetaObject::invokeMethod(this, "_delivered", Qt::QueuedConnection);
    }
}

QImage FrameDecoder::_recycled(QSize size) {
    for (auto it = _pool.begin(); it != _pool.end(); ++it)
        if (it->size() == size && it->isDetached()) {
            // The other thread's last reads of these pixels come before its release of them.
            // GCC's ThreadSanitizer cannot model a fence and refuses it; the release it pairs
            // with is inside Qt, which that build cannot see either.
#if !defined(__SANITIZE_THREAD__)
            std::atomic_thread_fence(std::memory_order_acquire);
#endif
            QImage image = std::move(*it);
            _pool.erase(it);
            return image;
        }
    return {};
}

void FrameDecoder::_keep_for_reuse(const QImage& image) {
    // A frame held for a recording or a paint, and the image being decoded: three of each
    // size at most are out at once. Images of an old size age out.
    constexpr std::size_t KEPT = 6;
    _pool.push_back(image);
    if (_pool.size() > KEPT) _pool.erase(_pool.begin());
}

QImage FrameDecoder::_decode(const QByteArray& jpeg, QSize view, bool* full_size) {
    QSize size;
    const FrameCheck check = check_frame(jpeg, &size);
    if (check == FrameCheck::TooLarge && !_warned_too_large) {
        // Once per call: a peer that keeps sending them would flood the log otherwise.
        _warned_too_large = true;
        log_line(QStringLiteral("⚠ Frame of %1×%2 from the peer dropped: larger than %3×%3")
                     .arg(size.width())
                     .arg(size.height())
                     .arg(MAX_FRAME_SIDE));
    }
    if ((check == FrameCheck::NotBaseline || check == FrameCheck::TooManyScans) && !_warned_coding) {
        // Someone else's sender, or a peer making the decoder pass over a picture once a scan.
        _warned_coding = true;
        log_line(QStringLiteral(
            "⚠ Frame from the peer dropped: only baseline JPEG of one scan a component is shown"));
    }
    // Anything else refused is not a frame, and undecodable frames are dropped without a word.
    if (check != FrameCheck::Ok) return {};
    // Without a view the frame goes to a recording, whose file takes no more than its bound:
    // a larger frame is shrunk here, cheaply while decoded, rather than handed on whole.
    bool bounded = false;
    if (view.isEmpty()) {
        const QSize recorded = recording_size(size);
        if (recorded.width() < size.width() || recorded.height() < size.height()) {
            view = recorded;
            bounded = true;
        }
    }
    try {
        const QSize decoded = decode_size_for(size, view);
        QImage image = _jpeg.decode(jpeg, view, _recycled(decoded));
        // Scaled for the view here, while the decoded pixels are still in this core's cache and
        // off the GUI thread; the view draws it as it is (or scales it again after a resize).
        const QSize fitted = image.size().scaled(view, Qt::KeepAspectRatio);
        if (!image.isNull() && !fitted.isEmpty() && fitted != image.size()) {
            QImage scaled = _recycled(fitted);
            if (scaled.isNull()) scaled = QImage(fitted, QImage::Format_RGB32);
            if (scaled.isNull()) throw GlwError("no memory for a scaled frame");
            smooth_scale_into(image, scaled, _scale_plan);
            // The decoded image is the next frame's to decode into.
            _keep_for_reuse(image);
            image = std::move(scaled);
        }
        *full_size = image.size() == size || bounded;
        return image;
    } catch (const std::exception& e) {
        log_error_line(QString::fromStdString(error_report(e)));
        return {};
    }
}
