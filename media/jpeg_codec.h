#pragma once

#include <memory>
#include <vector>

#include <QByteArrayView>
#include <QString>

// TurboJPEG handles, each with one owner that destroys it.
struct TjHandleDeleter {
    void operator()(void* handle) const noexcept;
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

// The sender's encoder: one handle and one output buffer for the whole call, so a frame
// costs no allocation and no thread pool, only the compression.
class JpegEncoder {
public:
    // 8-bit BGR rows `stride` bytes apart. False, with error() telling why, on failure.
    bool encode(const unsigned char* bgr, int width, int height, int stride, int quality);
    // The last encoded frame; valid until the next encode.
    QByteArrayView data() const;
    QString error() const { return _error; }

private:
    TjHandle _tj;
    std::vector<unsigned char> _buffer;
    unsigned long _size = 0;
    QString _error;
};
