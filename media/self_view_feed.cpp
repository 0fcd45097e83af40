#include "media/self_view_feed.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "media/smooth_scale.h"

void SelfViewMailbox::put(const BgrFrame& frame) {
    if (!accepting.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard guard(_lock);
        if (_closed || frame.empty()) return;
        // The buffer keeps its capacity, so a frame of the same size costs a copy, no allocation.
        _waiting.pixels.assign(frame.pixels.begin(), frame.pixels.end());
        _waiting.width = frame.width;
        _waiting.height = frame.height;
        _has_frame = true;
    }
    _wake.notify_one();
}

bool SelfViewMailbox::take(BgrFrame& into) {
    std::unique_lock guard(_lock);
    _wake.wait(guard, [this] { return _closed || _has_frame; });
    if (_closed) return false;
    std::swap(into, _waiting);
    _has_frame = false;
    return true;
}

void SelfViewMailbox::close() {
    {
        std::lock_guard guard(_lock);
        _closed = true;
    }
    _wake.notify_all();
}

bool SelfViewMailbox::closed() {
    std::lock_guard guard(_lock);
    return _closed;
}

void mirrored_rgb32(const BgrFrame& frame, QImage& out) {
    if (out.size() != QSize(frame.width, frame.height) || out.format() != QImage::Format_RGB32)
        out = QImage(frame.width, frame.height, QImage::Format_RGB32);
    if (out.isNull()) return;
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* src = frame.pixels.data() + std::size_t(y) * frame.stride();
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y)) + frame.width - 1;
        for (int x = 0; x < frame.width; ++x, src += 3, --dst)
            *dst = qRgb(src[2], src[1], src[0]);
    }
}

void mirrored_halved_rgb32(const BgrFrame& frame, QImage& out) {
    const QSize half(frame.width / 2, frame.height / 2);
    if (out.size() != half || out.format() != QImage::Format_RGB32) out = QImage(half, QImage::Format_RGB32);
    if (out.isNull()) return;
    // Output column x is the mean of the mirror's columns 2x and 2x + 1, which are the frame's
    // columns width - 1 - 2x and width - 2 - 2x.
    for (int y = 0; y < half.height(); ++y) {
        const unsigned char* a = frame.pixels.data() + std::size_t(2 * y) * frame.stride();
        const unsigned char* b = a + frame.stride();
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < half.width(); ++x) {
            const std::size_t right = std::size_t(frame.width - 1 - 2 * x) * 3, left = right - 3;
            const auto mean = [&](int c) {
                return (unsigned(a[right + c]) + a[left + c] + b[right + c] + b[left + c] + 2) >> 2;
            };
            dst[x] = qRgb(int(mean(2)), int(mean(1)), int(mean(0)));
        }
    }
}

SelfViewScaler::SelfViewScaler(std::shared_ptr<SelfViewMailbox> mailbox, QObject* parent)
    : QThread(parent)
    , _mailbox(std::move(mailbox)) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

SelfViewScaler::~SelfViewScaler() {
    stop();
    wait();
}

void SelfViewScaler::set_view_size(QSize size) {
    std::lock_guard guard(_lock);
    _view_size = size;
}

void SelfViewScaler::stop() {
    _mailbox->close();
    std::lock_guard guard(_lock);
    _taken.notify_all();
}

void SelfViewScaler::_delivered() {
    {
        std::lock_guard guard(_lock);
        _in_flight = false;
    }
    _taken.notify_one();
}

QImage SelfViewScaler::_image_of(QSize size) {
    for (auto it = _pool.begin(); it != _pool.end(); ++it)
        if (it->size() == size && it->isDetached()) {
            QImage image = std::move(*it);
            _pool.erase(it);
            return image;
        }
    return QImage(size, QImage::Format_RGB32);
}

void SelfViewScaler::run() {
    BgrFrame frame;
    while (_mailbox->take(frame)) {
        QSize view;
        {
            // One picture on its way at a time: frames that come meanwhile replace each other.
            std::unique_lock guard(_lock);
            _taken.wait(guard, [this] { return !_in_flight || _mailbox->closed(); });
            view = _view_size;
        }
        if (_mailbox->closed()) return;
        const QSize fitted = QSize(frame.width, frame.height).scaled(view, Qt::KeepAspectRatio);
        if (fitted.isEmpty()) continue;
        const auto start = std::chrono::steady_clock::now();
        // Shown at half the camera's size or less, the picture is halved while it is mirrored,
        // as the scaling would halve it first anyway.
        if (2 * fitted.width() <= frame.width && 2 * fitted.height() <= frame.height)
            mirrored_halved_rgb32(frame, _mirrored);
        else
            mirrored_rgb32(frame, _mirrored);
        QImage shown = _image_of(fitted);
        if (_mirrored.isNull() || shown.isNull()) continue;
        if (fitted == _mirrored.size())
            std::memcpy(shown.bits(), _mirrored.constBits(), std::size_t(_mirrored.sizeInBytes()));
        else
            smooth_scale_into(_mirrored, shown, _plan);
        scale_ns += std::uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                .count());
        ++frames_scaled;
        {
            std::lock_guard guard(_lock);
            _in_flight = true;
        }
        _pool.push_back(shown);
        if (_pool.size() > 4) _pool.erase(_pool.begin());
        emit frame_ready(shown);
        shown = QImage();
        // Posted after the signal to the same thread, so it runs once the picture has been taken.
        QMetaObject::invokeMethod(
            this, [this] { _delivered(); }, Qt::QueuedConnection);
    }
}
