#include "media/incoming_media.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <QtEndian>

#include <turbojpeg.h>

#include "base/error.h"
#include "media/jpeg_codec.h"

namespace {

// Frame headers of every coding process; C4 (DHT), C8 (JPG) and CC (DAC) share the range.
bool is_frame_header(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, without a length: TEM and RST0–RST7.
bool has_no_length(unsigned char marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

} // namespace

std::optional<JpegLayout> jpeg_layout(QByteArrayView jpeg, int scan_limit) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    const qsizetype end = jpeg.size();
    if (end < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    qsizetype pos = 2;
    std::optional<JpegLayout> layout;
    for (;;) {
        if (pos < end && bytes[pos] != 0xFF) {
            // Before the frame header, each segment must follow the last directly. The decoder
            // would skip stray bytes and read on, so a walk that did the same could find a
            // different frame header than it does; refusing them keeps the two in step. After
            // it, the scans are counted as the decoder finds them: past any stray bytes.
            if (!layout) return std::nullopt;
            const auto* next =
                static_cast<const unsigned char*>(std::memchr(bytes + pos, 0xFF, size_t(end - pos)));
            if (!next) return layout;
            pos = next - bytes;
        }
        if (pos >= end) return layout;
        while (pos < end && bytes[pos] == 0xFF) // fill bytes
            ++pos;
        if (pos >= end) return layout;
        const unsigned char marker = bytes[pos++];
        if (has_no_length(marker)) continue;
        if (!layout) {
            // A stuffed zero, a second SOI, EOI or a scan before any frame header: no size to read.
            if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
        } else if (marker == 0x00) {
            continue; // a stuffed zero among stray bytes: not a marker
        } else if (marker == 0xD8 || marker == 0xD9 || is_frame_header(marker)) {
            return layout; // the decoder ends there, at the end of the image or with an error
        }
        if (end - pos < 2) return layout;
        const qsizetype length = qFromBigEndian<quint16>(bytes + pos); // counts itself
        if (length < 2 || length > end - pos) {
            if (!layout) return std::nullopt;
            return layout; // cut short: the decoder stops here too
        }
        if (!layout && is_frame_header(marker)) {
            // Precision, then the height and width, then the components.
            if (length < 8) return std::nullopt;
            const int height = qFromBigEndian<quint16>(bytes + pos + 3);
            const int width = qFromBigEndian<quint16>(bytes + pos + 5);
            if (width == 0 || height == 0) return std::nullopt;
            layout = JpegLayout{QSize(width, height), marker, bytes[pos + 7], 0};
            // Only a sequential frame is decoded at all, so only its scans are worth a count.
            if (marker != 0xC0 && marker != 0xC1) return layout;
        } else if (marker == 0xDA) {
            if (++layout->scans > scan_limit) return layout;
            // The scan's coded data runs to the next marker: FF, then neither a stuffed zero,
            // a restart marker nor another FF.
            pos += length;
            for (;;) {
                const auto* ff = static_cast<const unsigned char*>(
                    pos < end ? std::memchr(bytes + pos, 0xFF, size_t(end - pos)) : nullptr);
                if (!ff) return layout;
                pos = ff - bytes;
                qsizetype after = pos + 1;
                while (after < end && bytes[after] == 0xFF)
                    ++after;
                if (after >= end) return layout;
                if (bytes[after] == 0x00 || (bytes[after] >= 0xD0 && bytes[after] <= 0xD7)) {
                    pos = after + 1;
                    continue;
                }
                pos = after - 1; // the marker's own FF
                break;
            }
            continue;
        }
        pos += length;
    }
}

std::optional<QSize> jpeg_frame_size(QByteArrayView jpeg) {
    const std::optional<JpegLayout> layout = jpeg_layout(jpeg, 0);
    if (!layout) return std::nullopt;
    return layout->size;
}

FrameCheck check_frame(QByteArrayView data, QSize* size) {
    if (data.size() < 3 || !data.startsWith("\xFF\xD8\xFF")) return FrameCheck::NotJpeg;
    // A sequential frame covers each of its components once: an interleaved scan for all of
    // them, or at most one scan each. Four is the most a frame the decoder delivers can have.
    constexpr int MOST_SCANS = 4;
    const std::optional<JpegLayout> layout = jpeg_layout(data, MOST_SCANS);
    if (!layout) return FrameCheck::NoSize;
    if (size) *size = layout->size;
    if (layout->coding != 0xC0 && layout->coding != 0xC1) return FrameCheck::NotBaseline;
    if (layout->size.width() > MAX_FRAME_SIDE || layout->size.height() > MAX_FRAME_SIDE)
        return FrameCheck::TooLarge;
    if (layout->scans > std::min(layout->components, MOST_SCANS)) return FrameCheck::TooManyScans;
    return FrameCheck::Ok;
}

QSize decode_size_for(QSize frame, QSize view) {
    if (view.isEmpty() || frame.isEmpty()) return frame;
    const QSize fitted = frame.scaled(view, Qt::KeepAspectRatio);
    if (fitted.width() >= frame.width()) return frame;
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    QSize best = frame;
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        // Only halves, quarters and eighths: the decoder has a vector inverse DCT for those
        // alone, and every other factor decodes slower than the next larger of them, which
        // covers the same views (bench_media prints each against it).
        if (f.num != 1 || (f.denom != 2 && f.denom != 4 && f.denom != 8)) continue;
        const QSize scaled(TJSCALED(frame.width(), f), TJSCALED(frame.height(), f));
        if (scaled.width() >= fitted.width() && scaled.height() >= fitted.height() &&
            scaled.width() < best.width())
            best = scaled;
    }
    return best;
}

QImage::Format decoded_format() {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    return QImage::Format_RGB32;
#else
    return QImage::Format_RGBX8888;
#endif
}

QImage decode_frame(QByteArrayView jpeg, QSize view, QImage recycled) {
    return JpegDecoder().decode(jpeg, view, std::move(recycled));
}

QImage JpegDecoder::decode(QByteArrayView jpeg, QSize view, QImage recycled) {
    if (check_frame(jpeg) != FrameCheck::Ok) return {};
    if (!_tj) _tj.reset(tjInitDecompress());
    if (!_tj) throw GlwError(std::string("JPEG decoder: ") + tjGetErrorStr2(nullptr));
    TjHandle& tj = _tj;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    // Only a frame's worth of bytes matters; the decoder stops at its end and ignores the rest,
    // so a payload past what its length type counts is cut rather than narrowed.
    const auto length = static_cast<unsigned long>(std::min<qsizetype>(jpeg.size(), LONG_MAX));
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // A handle that failed once keeps failing every later frame (this library's state is not
    // reset after an error), so a failure costs it its handle.
    const auto refused = [&tj] {
        tj.reset();
        return QImage();
    };
    if (tjDecompressHeader3(tj.get(), bytes, length, &width, &height, &subsampling, &colourspace) != 0)
        return refused();
    if (width <= 0 || height <= 0 || width > MAX_FRAME_SIDE || height > MAX_FRAME_SIDE) return {};
    // The decoder shrinks while it decodes (in the inverse DCT) to the size asked for.
    const QSize out = decode_size_for(QSize(width, height), view);
    // Decoded straight into the image's own rows in the layout the view draws as it is
    // (B, G, R, 0xFF on little-endian hosts): no colour conversion and no copy follow.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    constexpr int pixel_format = TJPF_BGRX;
#else
    constexpr int pixel_format = TJPF_RGBX;
#endif
    const bool reusable =
        recycled.size() == out && recycled.format() == decoded_format() && recycled.isDetached();
    QImage image = reusable ? std::move(recycled) : QImage(out, decoded_format());
    if (image.isNull()) throw GlwError("no memory for a decoded frame");
    // The scan limit is only a second line: check_frame has refused every frame it would stop.
    if (tjDecompress2(tj.get(), bytes, length, image.bits(), out.width(), int(image.bytesPerLine()),
                      out.height(), pixel_format, TJFLAG_LIMITSCANS) != 0) {
        // A warning (a frame cut short) still leaves a picture, which is shown.
        const bool cut_short = tjGetErrorCode(tj.get()) == TJERR_WARNING;
        refused();
        if (!cut_short) return {};
    }
    return image;
}
