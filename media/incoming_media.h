#pragma once

#include <optional>

#include <QByteArrayView>
#include <QImage>
#include <QSize>

#include "media/jpeg_codec.h"

// The largest side of a frame taken from the peer. Our sender's frames are far smaller; a
// larger claim would cost hundreds of megabytes before a single pixel is shown.
inline constexpr int MAX_FRAME_SIDE = 4096;

// Whether bytes from the peer may be decoded as a frame, and if not, why.
enum class FrameCheck {
    Ok,
    NotJpeg,      // does not begin FF D8 FF: only JPEG is a frame
    NoSize,       // no usable frame header before the end or the first scan
    TooLarge,     // a declared side above MAX_FRAME_SIDE
    NotBaseline,  // progressive, lossless, hierarchical or arithmetic-coded (SOF2, SOF3, SOF5-SOF15)
    TooManyScans, // more scans than the frame has components
};

// What the markers of a JPEG declare, read the way the decoder reads them, without decoding.
struct JpegLayout {
    QSize size;               // of its first frame header (SOF0–SOF15 but DHT, JPG and DAC)
    unsigned char coding = 0; // that header's marker: 0xC0 baseline, 0xC2 progressive, ...
    int components = 0;
    // Scans up to the end of the image or of the data, counted only after a sequential (SOF0 or
    // SOF1) frame header and only up to `scan_limit` + 1.
    int scans = 0;
};

// Absent when the data does not start with SOI, a segment before the frame header is cut short
// or malformed, a scan comes first, or a side is 0. Costs one pass over the bytes at most.
std::optional<JpegLayout> jpeg_layout(QByteArrayView jpeg, int scan_limit = 4);
// The size of jpeg_layout, alone.
std::optional<QSize> jpeg_frame_size(QByteArrayView jpeg);

// Our senders make baseline frames of one scan (one a component at most), so nothing else is
// let through: a progressive frame of 4096 × 4096 costs the decoder about 2 ms a scan, and its
// scans cost the peer ten bytes each.
// `size`, when given, receives the declared size once there is one (refused ones included).
FrameCheck check_frame(QByteArrayView data, QSize* size = nullptr);

// The smallest size the decoder can shrink a `frame` to (by 1/2, 1/4 or 1/8, the factors that
// cost less than a full decode) while it still covers `view` with the aspect ratio kept, so
// showing it never scales up what the frame had. The frame's own size when `view` is empty or
// no such size covers it.
QSize decode_size_for(QSize frame, QSize view);

// A received frame as an image that owns its pixels, or a null image for anything check_frame
// refuses and for bytes that do not decode. Other failures (no memory, no decoder) throw.
// With a `view` size, a frame larger than it is decoded shrunk (see decode_size_for): fewer
// pixels to decode, and fewer for the view to scale.
// `recycled`, when it has the decoded size and format and no other holder, is decoded into
// in place of a new image: a fresh frame-sized image costs its page faults every time.
QImage decode_frame(QByteArrayView jpeg, QSize view = QSize(), QImage recycled = QImage());

// decode_frame with one decoder handle kept from frame to frame: creating one per frame costs
// more than a small frame's decode. Used by one thread at a time; the decoding thread owns it,
// as a MinGW build frees a thread_local's storage before its destructor runs.
class JpegDecoder {
public:
    QImage decode(QByteArrayView jpeg, QSize view = QSize(), QImage recycled = QImage());

private:
    TjHandle _tj;
};
// The image format decode_frame delivers.
QImage::Format decoded_format();
