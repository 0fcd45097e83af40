#pragma once

#include <QByteArrayView>
#include <QImage>

// A received JPEG as an RGB image that owns its pixels. A null image when the bytes do not
// decode; other failures (OpenCV's, for instance) throw.
QImage decode_frame(QByteArrayView jpeg);
