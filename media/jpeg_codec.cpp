#include "media/jpeg_codec.h"

#include <turbojpeg.h>

void TjHandleDeleter::operator()(void* handle) const noexcept {
    if (handle) tjDestroy(handle);
}

bool JpegEncoder::encode(const unsigned char* bgr, int width, int height, int stride, int quality) {
    if (!_tj) _tj.reset(tjInitCompress());
    if (!_tj) {
        _error = QString::fromUtf8(tjGetErrorStr2(nullptr));
        return false;
    }
    // The worst case for the size, once per frame size: with a buffer that large the library
    // never reallocates it (TJFLAG_NOREALLOC), and 4:2:0 is what the frames always used.
    const unsigned long worst = tjBufSize(width, height, TJSAMP_420);
    if (worst == static_cast<unsigned long>(-1)) {
        _error = QString::fromUtf8(tjGetErrorStr2(_tj.get()));
        return false;
    }
    if (_buffer.size() < worst) _buffer.resize(worst);
    unsigned char* out = _buffer.data();
    _size = worst;
    if (tjCompress2(_tj.get(), bgr, width, stride, height, TJPF_BGR, &out, &_size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0) {
        _error = QString::fromUtf8(tjGetErrorStr2(_tj.get()));
        _size = 0;
        return false;
    }
    return true;
}

QByteArrayView JpegEncoder::data() const {
    return QByteArrayView(reinterpret_cast<const char*>(_buffer.data()), qsizetype(_size));
}
