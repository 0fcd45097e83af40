#include "media/incoming_media.h"

#include <algorithm>
#include <climits>

#include <QtEndian>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/error.h"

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

std::optional<QSize> jpeg_frame_size(QByteArrayView jpeg) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    const qsizetype end = jpeg.size();
    if (end < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    qsizetype pos = 2;
    for (;;) {
        // Each segment must follow the last directly. The decoder would skip stray bytes and
        // read on, so a walk that did the same could find a different frame header than it does;
        // refusing them keeps the two in step.
        if (pos >= end || bytes[pos] != 0xFF) return std::nullopt;
        while (pos < end && bytes[pos] == 0xFF) // fill bytes
            ++pos;
        if (pos >= end) return std::nullopt;
        const unsigned char marker = bytes[pos++];
        if (has_no_length(marker)) continue;
        // A stuffed zero, a second SOI, EOI or a scan before any frame header: no size to read.
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
        if (end - pos < 2) return std::nullopt;
        const qsizetype length = qFromBigEndian<quint16>(bytes + pos); // counts itself
        if (length < 2 || length > end - pos) return std::nullopt;
        if (is_frame_header(marker)) {
            // Precision, then the height and width, then the components.
            if (length < 8) return std::nullopt;
            const int height = qFromBigEndian<quint16>(bytes + pos + 3);
            const int width = qFromBigEndian<quint16>(bytes + pos + 5);
            if (width == 0 || height == 0) return std::nullopt;
            return QSize(width, height);
        }
        pos += length;
    }
}

FrameCheck check_frame(QByteArrayView data, QSize* size) {
    if (data.size() < 3 || !data.startsWith("\xFF\xD8\xFF")) return FrameCheck::NotJpeg;
    const std::optional<QSize> declared = jpeg_frame_size(data);
    if (!declared) return FrameCheck::NoSize;
    if (size) *size = *declared;
    if (declared->width() > MAX_FRAME_SIDE || declared->height() > MAX_FRAME_SIDE)
        return FrameCheck::TooLarge;
    return FrameCheck::Ok;
}

QImage decode_frame(QByteArrayView jpeg) {
    if (check_frame(jpeg) != FrameCheck::Ok) return {};
    // Only a frame's worth of bytes matters; the decoder stops at its end and ignores the rest,
    // so a payload past what an int counts is cut rather than narrowed.
    const int length = int(std::min<qsizetype>(jpeg.size(), INT_MAX));
    // imdecode only reads its input; the header wraps the payload without copying it.
    const cv::Mat encoded(1, length, CV_8UC1, const_cast<char*>(jpeg.data()));
    const cv::Mat bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    if (bgr.type() != CV_8UC3) throw GlwError("decoded frame is not 8-bit BGR");
        // One conversion, written straight into the image's own rows, so the result already owns
        // its pixels. On little-endian hosts RGB32 is B, G, R, 0xFF in memory: the format the
        // pixmap keeps as it is, which spares QPixmap::fromImage a second conversion of its own.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    constexpr QImage::Format format = QImage::Format_RGB32;
    constexpr int type = CV_8UC4;
    constexpr int code = cv::COLOR_BGR2BGRA;
#else
    constexpr QImage::Format format = QImage::Format_RGB888;
    constexpr int type = CV_8UC3;
    constexpr int code = cv::COLOR_BGR2RGB;
#endif
    QImage image(bgr.cols, bgr.rows, format);
    if (image.isNull()) throw GlwError("no memory for a decoded frame");
    cv::Mat out(bgr.rows, bgr.cols, type, image.bits(), size_t(image.bytesPerLine()));
    cv::cvtColor(bgr, out, code);
    if (out.data != image.bits()) throw GlwError("colour conversion left the frame's buffer");
    return image;
}
