#include "media/incoming_media.h"

#include <QtEndian>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/error.h"

QImage decode_frame(QByteArrayView jpeg) {
    if (jpeg.isEmpty()) return {};
    // imdecode only reads its input; the header wraps the payload without copying it.
    const cv::Mat encoded(1, int(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data()));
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
