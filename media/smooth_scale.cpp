#include "media/smooth_scale.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Each output pixel the mean of a 2 x 2 block, so the bilinear step after it never skips
// source pixels (which would alias a large frame shown small).
QImage halved(const QImage& src) {
    QImage out(src.width() / 2, src.height() / 2, QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        const auto* a = reinterpret_cast<const std::uint32_t*>(src.constScanLine(2 * y));
        const auto* b = reinterpret_cast<const std::uint32_t*>(src.constScanLine(2 * y + 1));
        auto* o = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const std::uint32_t p[4] = {a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1]};
            std::uint32_t rb = 0, g = 0;
            for (std::uint32_t q : p) {
                rb += q & 0x00FF00FF;
                g += q & 0x0000FF00;
            }
            o[x] =
                0xFF000000 | (((rb + 0x00020002) >> 2) & 0x00FF00FF) | (((g + 0x00000200) >> 2) & 0x0000FF00);
        }
    }
    return out;
}

// Two pixels mixed with a weight of 0..256 for the second, two channels at a time, rounded.
// Every channel's sum stays below 2^16, which is what lets the vector path use 16-bit lanes
// and still give the same pixels.
inline std::uint32_t mix(std::uint32_t p, std::uint32_t q, std::uint32_t w) {
    const std::uint32_t rb = ((p & 0x00FF00FF) * (256 - w) + (q & 0x00FF00FF) * w + 0x00800080) >> 8;
    const std::uint32_t g = ((p & 0x0000FF00) * (256 - w) + (q & 0x0000FF00) * w + 0x00008000) >> 8;
    return 0xFF000000 | (rb & 0x00FF00FF) | (g & 0x0000FF00);
}

struct Tap {
    int at;          // first source index; the next one always exists
    std::uint32_t w; // weight of the next one, 0..256
};

// Source positions of the output pixels' centres, clamped at the edges.
std::vector<Tap> taps(int from, int to) {
    std::vector<Tap> t(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const double pos = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
        int at = std::min(int(pos), from - 1);
        std::uint32_t w = std::uint32_t((pos - at) * 256 + 0.5);
        // The last pixel as all of the pair ending on it, so no pass reads past a row.
        if (at == from - 1 && from > 1) at = from - 2, w = 256;
        t[std::size_t(i)] = {at, w};
    }
    return t;
}

void scale_row_portable(const std::uint32_t* src, const std::vector<Tap>& xs, std::uint32_t* out) {
    for (std::size_t x = 0; x < xs.size(); ++x)
        out[x] = mix(src[xs[x].at], src[xs[x].at + 1], xs[x].w);
}

void mix_rows_portable(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t w, int n,
                       std::uint32_t* out) {
    for (int x = 0; x < n; ++x)
        out[x] = mix(a[x], b[x], w);
}

#if defined(__SSE2__)
// Four output pixels at a time; the pairs are gathered by hand as SSE2 has no gather.
void scale_row_sse2(const std::uint32_t* src, const std::vector<Tap>& xs, const std::uint16_t* weights,
                    std::uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000));
    const auto pair = [&](std::size_t a, std::size_t b) {
        const __m128i ab =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + xs[a].at)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + xs[b].at)));
        const __m128i ma = _mm_mullo_epi16(
            _mm_unpacklo_epi8(ab, zero), _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * a)));
        const __m128i mb = _mm_mullo_epi16(
            _mm_unpackhi_epi8(ab, zero), _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * b)));
        const __m128i sum =
            _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi64(ma, mb), _mm_unpackhi_epi64(ma, mb)), half);
        return _mm_srli_epi16(sum, 8);
    };
    const std::size_t n = xs.size();
    std::size_t x = 0;
    for (; x + 4 <= n; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_or_si128(_mm_packus_epi16(pair(x, x + 1), pair(x + 2, x + 3)), alpha));
    for (; x < n; ++x)
        out[x] = mix(src[xs[x].at], src[xs[x].at + 1], xs[x].w);
}

void mix_rows_sse2(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t w, int n,
                   std::uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000));
    const __m128i wb = _mm_set1_epi16(short(w));
    const __m128i wa = _mm_set1_epi16(short(256 - w));
    const auto lanes = [&](__m128i p, __m128i q) {
        return _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(p, wa), _mm_mullo_epi16(q, wb)), half), 8);
    };
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        const __m128i lo = lanes(_mm_unpacklo_epi8(p, zero), _mm_unpacklo_epi8(q, zero));
        const __m128i hi = lanes(_mm_unpackhi_epi8(p, zero), _mm_unpackhi_epi8(q, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(_mm_packus_epi16(lo, hi), alpha));
    }
    for (; x < n; ++x)
        out[x] = mix(a[x], b[x], w);
}
#endif

} // namespace

bool smooth_scaling_has_vector_path() {
#if defined(__SSE2__)
    return true;
#else
    return false;
#endif
}

void smooth_scale_into(QImage src, QImage& out, bool portable) {
    const QSize to = out.size();
    if (src.format() != QImage::Format_RGB32) src = src.convertToFormat(QImage::Format_RGB32);
    while (src.width() >= 2 * to.width() && src.height() >= 2 * to.height() && src.width() > 1 &&
           src.height() > 1)
        src = halved(src);
    if (out.isNull() || src.isNull()) return;
    // A one-pixel-wide source gets a second column, so every tap has a pair to read.
    if (src.width() == 1) src = src.scaled(2, src.height());
#if defined(__SSE2__)
    const bool vector = !portable;
#else
    const bool vector = false;
    (void)portable;
#endif
    const std::vector<Tap> xs = taps(src.width(), to.width());
    const std::vector<Tap> ys = taps(src.height(), to.height());
    std::vector<std::uint16_t> weights;
    if (vector) {
        weights.resize(xs.size() * 8);
        for (std::size_t i = 0; i < xs.size(); ++i)
            for (int c = 0; c < 4; ++c) {
                weights[8 * i + std::size_t(c)] = std::uint16_t(256 - xs[i].w);
                weights[8 * i + 4 + std::size_t(c)] = std::uint16_t(xs[i].w);
            }
    }
    // Columns first, each source row once, kept in a slot by its parity: an output row needs
    // two neighbouring rows, and scaling up reuses them for several output rows.
    const std::size_t w = std::size_t(to.width());
    std::vector<std::uint32_t> cache(2 * w);
    int cached[2] = {-1, -1};
    const auto row = [&](int y) {
        std::uint32_t* slot = cache.data() + w * std::size_t(y & 1);
        if (cached[y & 1] != y) {
            const auto* s = reinterpret_cast<const std::uint32_t*>(src.constScanLine(y));
#if defined(__SSE2__)
            if (vector)
                scale_row_sse2(s, xs, weights.data(), slot);
            else
#endif
                scale_row_portable(s, xs, slot);
            cached[y & 1] = y;
        }
        return slot;
    };
    for (int y = 0; y < to.height(); ++y) {
        const Tap ty = ys[std::size_t(y)];
        auto* o = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        const std::uint32_t* a = row(ty.at);
        if (ty.w == 0) {
            std::memcpy(o, a, w * sizeof(std::uint32_t));
            continue;
        }
        const std::uint32_t* b = row(ty.at + 1);
        if (ty.w == 256) {
            std::memcpy(o, b, w * sizeof(std::uint32_t));
            continue;
        }
#if defined(__SSE2__)
        if (vector)
            mix_rows_sse2(a, b, ty.w, to.width(), o);
        else
#endif
            mix_rows_portable(a, b, ty.w, to.width(), o);
    }
}
