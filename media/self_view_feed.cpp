#include "media/self_view_feed.h"

#include <chrono>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "media/smooth_scale.h"

namespace {

#if defined(__SSE2__)
#define GLW_SSSE3 __attribute__((target("ssse3")))

bool has_ssse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// Four pixels at a time: sixteen bytes ending on the group's last source pixel, each pixel
// taken from the right end back and given its alpha byte. Returns the columns done.
GLW_SSSE3 int mirror_row_ssse3(const unsigned char* src, int width, QRgb* dst) {
    // Output x + k is source pixel s + 3 - k, s = width - 4 - x, at byte 4 + 3 (3 - k) of the
    // load at 3 s - 4, which must not begin before the row.
    const __m128i pick = _mm_setr_epi8(13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000));
    int x = 0;
    for (; x + 6 <= width; x += 4) {
        const int s = width - 4 - x;
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * s - 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                         _mm_or_si128(_mm_shuffle_epi8(bytes, pick), alpha));
    }
    return x;
}

// Two output pixels' source pairs from one row, channel by channel, summed in 16-bit lanes.
GLW_SSSE3 inline __m128i pair_sums(const unsigned char* row, int at, __m128i pick) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
    return _mm_maddubs_epi16(_mm_shuffle_epi8(bytes, pick), _mm_set1_epi8(1));
}

// Four output pixels from eight source pixels of each of the two rows: the pairs put side by
// side channel by channel, summed by a byte multiply-add with ones, the rows added, rounded.
GLW_SSSE3 int mirror_halve_rows_ssse3(const unsigned char* a, const unsigned char* b, int width, int half,
                                      QRgb* dst) {
    // Output x + k is the mean of source pixels s + 7 - 2k and s + 6 - 2k, s = width - 8 - 2x.
    // Outputs x, x + 1 from the load at byte 3 s + 8 (pixels 4..7 at bytes 4..15), outputs
    // x + 2, x + 3 from the load at 3 s (pixels 0..3 at bytes 0..11).
    const __m128i pick_high = _mm_setr_epi8(13, 10, 14, 11, 15, 12, -1, -1, 7, 4, 8, 5, 9, 6, -1, -1);
    const __m128i pick_low = _mm_setr_epi8(9, 6, 10, 7, 11, 8, -1, -1, 3, 0, 4, 1, 5, 2, -1, -1);
    const __m128i two = _mm_set1_epi16(2);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000));
    int x = 0;
    for (; x + 4 <= half; x += 4) {
        const int at = 3 * (width - 8 - 2 * x);
        const __m128i first = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(pair_sums(a, at + 8, pick_high), pair_sums(b, at + 8, pick_high)),
                          two),
            2);
        const __m128i second = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(pair_sums(a, at, pick_low), pair_sums(b, at, pick_low)), two), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                         _mm_or_si128(_mm_packus_epi16(first, second), alpha));
    }
    return x;
}
#undef GLW_SSSE3
#endif

int mirror_row_fast(const unsigned char* src, int width, QRgb* dst) {
#if defined(__SSE2__)
    if (has_ssse3()) return mirror_row_ssse3(src, width, dst);
#endif
    (void)src, (void)width, (void)dst;
    return 0;
}

int mirror_halve_rows_fast(const unsigned char* a, const unsigned char* b, int width, int half, QRgb* dst) {
#if defined(__SSE2__)
    if (has_ssse3()) return mirror_halve_rows_ssse3(a, b, width, half, dst);
#endif
    (void)a, (void)b, (void)width, (void)half, (void)dst;
    return 0;
}

} // namespace

void mirrored_rgb32(const BgrFrame& frame, QImage& out) {
    if (out.size() != QSize(frame.width, frame.height) || out.format() != QImage::Format_RGB32)
        out = QImage(frame.width, frame.height, QImage::Format_RGB32);
    if (out.isNull()) return;
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.pixels.data() + std::size_t(y) * frame.stride();
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        // The columns the fast pass leaves, at the row's left end of the picture.
        for (int x = mirror_row_fast(row, frame.width, dst); x < frame.width; ++x) {
            const unsigned char* src = row + std::size_t(frame.width - 1 - x) * 3;
            dst[x] = qRgb(src[2], src[1], src[0]);
        }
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
        for (int x = mirror_halve_rows_fast(a, b, frame.width, half.width(), dst); x < half.width(); ++x) {
            const std::size_t right = std::size_t(frame.width - 1 - 2 * x) * 3, left = right - 3;
            const auto mean = [&](int c) {
                return (unsigned(a[right + c]) + a[left + c] + b[right + c] + b[left + c] + 2) >> 2;
            };
            dst[x] = qRgb(int(mean(2)), int(mean(1)), int(mean(0)));
        }
    }
}

void SelfViewMailbox::put(const BgrFrame& frame) {
    if (!accepting.load(std::memory_order_relaxed) || frame.empty()) return;
    QImage picture;
    QSize view;
    {
        std::lock_guard guard(_lock);
        if (_closed) return;
        picture = std::move(_spare);
        _spare = QImage();
        view = _view_size;
    }
    const QSize camera(frame.width, frame.height);
    const QSize fitted = camera.scaled(view, Qt::KeepAspectRatio);
    if (fitted.isEmpty()) return;
    const auto start = std::chrono::steady_clock::now();
    // Shown at half the camera's size or less, the picture is halved while it is mirrored, as
    // the scaling would halve it first anyway.
    if (2 * fitted.width() <= frame.width && 2 * fitted.height() <= frame.height)
        mirrored_halved_rgb32(frame, picture);
    else
        mirrored_rgb32(frame, picture);
    make_ns += std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count());
    ++pictures_made;
    if (picture.isNull()) return;
    {
        std::lock_guard guard(_lock);
        if (_closed) return;
        std::swap(_waiting, picture);
        _waiting_camera = camera;
        _has_picture = true;
        // A picture not taken in time leaves its buffer to the next.
        if (_spare.isNull()) _spare = std::move(picture);
    }
    _wake.notify_one();
}

bool SelfViewMailbox::take(QImage& into, QSize& camera) {
    std::unique_lock guard(_lock);
    _wake.wait(guard, [this] { return _closed || _has_picture; });
    if (_closed) return false;
    QImage last = std::move(into);
    into = std::move(_waiting);
    _waiting = QImage();
    camera = _waiting_camera;
    _has_picture = false;
    // Written again by a put() only where nothing else still shares its pixels.
    if (_spare.isNull() && last.isDetached()) _spare = std::move(last);
    return true;
}

void SelfViewMailbox::set_view_size(QSize size) {
    std::lock_guard guard(_lock);
    _view_size = size;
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
    _mailbox->set_view_size(size);
    std::lock_guard guard(_lock);
    _view_size = size;
}

void SelfViewScaler::stop() {
    _mailbox->close();
    std::lock_guard guard(_lock);
    _taken.notify_all();
}

QImage SelfViewScaler::take_picture(bool with_peer_frame) {
    QImage picture;
    {
        std::lock_guard guard(_lock);
        if (with_peer_frame) {
            // The newest goes with the peer's frame; an older one signalled meanwhile is moot.
            picture = std::exchange(_ready, QImage());
            _older = QImage();
            _pulled_at = std::chrono::steady_clock::now();
        } else if (!_older.isNull()) {
            // The newest stays for the peer's next frame.
            picture = std::exchange(_older, QImage());
        } else {
            picture = std::exchange(_ready, QImage());
        }
        _signalled = false;
    }
    _taken.notify_one();
    return picture;
}

void SelfViewScaler::set_pull_gap(std::chrono::milliseconds gap) {
    std::lock_guard guard(_lock);
    _pull_gap = gap;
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
    QSize camera;
    while (_mailbox->take(_mirrored, camera)) {
        QSize view;
        {
            // A signalled picture holds the next back: frames that come meanwhile replace each
            // other in the mailbox.
            std::unique_lock guard(_lock);
            _taken.wait(guard, [this] { return !_signalled || _mailbox->closed(); });
            view = _view_size;
        }
        if (_mailbox->closed()) return;
        const QSize fitted = camera.scaled(view, Qt::KeepAspectRatio);
        if (fitted.isEmpty()) continue;
        const auto start = std::chrono::steady_clock::now();
        QImage shown = _image_of(fitted);
        if (shown.isNull()) continue;
        if (fitted == _mirrored.size())
            std::memcpy(shown.bits(), _mirrored.constBits(), std::size_t(_mirrored.sizeInBytes()));
        else
            smooth_scale_into(_mirrored, shown, _plan);
        const auto done = std::chrono::steady_clock::now();
        scale_ns += std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(done - start).count());
        ++frames_scaled;
        _pool.push_back(shown);
        if (_pool.size() > 4) _pool.erase(_pool.begin());
        bool signal = false;
        {
            std::lock_guard guard(_lock);
            if (_pulled_at && done - *_pulled_at <= _pull_gap) {
                // The peer's frames carry the pictures; one that no frame took before this one
                // came goes on its own rather than be lost.
                _older = std::exchange(_ready, QImage());
                signal = !_older.isNull();
            } else {
                // In place of one not taken: only the newest is worth showing.
                _older = QImage();
                signal = true;
            }
            _ready = std::exchange(shown, QImage());
            _signalled = signal;
        }
        if (signal) emit picture_ready();
    }
}
