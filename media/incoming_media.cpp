#include "media/incoming_media.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/error.h"

QImage decode_frame(QByteArrayView jpeg) {
    if (jpeg.isEmpty()) return {};
    // imdecode only reads its input; the header wraps the payload without copying it.
    const cv::Mat encoded(1, int(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data()));
    const cv::Mat bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    if (bgr.type() != CV_8UC3) throw GlwError("decoded frame is not 8-bit BGR");
    // The conversion writes straight into the image's own rows: one pass, and the result
    // already owns its pixels, so no further deep copy is needed.
    QImage image(bgr.cols, bgr.rows, QImage::Format_RGB888);
    if (image.isNull()) throw GlwError("no memory for a decoded frame");
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, image.bits(), size_t(image.bytesPerLine()));
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    if (rgb.data != image.bits()) throw GlwError("colour conversion left the frame's buffer");
    return image;
}
