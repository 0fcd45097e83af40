#include "media/smooth_scale.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <libyuv/planar_functions.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// Each output pixel the mean of a 2 x 2 block, so the bilinear step after it never skips
// source pixels (which would alias a large frame shown small). Not libyuv's box filter: its two
// averaging steps each round up, a level too bright a halving, and the self-view's mirroring
// halves to the same exact means.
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

// Weights are 7-bit (0..128 for the second pixel, the pair's sum 128) so that the byte
// multiply-add of the faster path can take them; every path rounds the same way and gives
// the same pixels.
constexpr std::uint32_t ONE = 128;

// Two pixels mixed with a weight of 0..ONE for the second, two channels at a time, rounded.
inline std::uint32_t mix(std::uint32_t p, std::uint32_t q, std::uint32_t w) {
    const std::uint32_t rb = ((p & 0x00FF00FF) * (ONE - w) + (q & 0x00FF00FF) * w + 0x00400040) >> 7;
    const std::uint32_t g = ((p & 0x0000FF00) * (ONE - w) + (q & 0x0000FF00) * w + 0x00004000) >> 7;
    return 0xFF000000 | (rb & 0x00FF00FF) | (g & 0x0000FF00);
}

struct Tap {
    int at;          // first source index; the next one always exists
    std::uint32_t w; // weight of the next one, 0..ONE
};

// Source positions of the output pixels' centres, clamped at the edges.
std::vector<Tap> taps(int from, int to) {
    std::vector<Tap> t(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const double pos = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
        int at = std::min(int(pos), from - 1);
        std::uint32_t w = std::uint32_t((pos - at) * ONE + 0.5);
        // The last pixel as all of the pair ending on it, so no pass reads past a row.
        if (at == from - 1 && from > 1) at = from - 2, w = ONE;
        t[std::size_t(i)] = {at, w};
    }
    return t;
}

void scale_row_portable(const std::uint32_t* src, const Tap* xs, std::size_t n, std::uint32_t* out) {
    for (std::size_t x = 0; x < n; ++x)
        out[x] = mix(src[xs[x].at], src[xs[x].at + 1], xs[x].w);
}

#if defined(__SSE2__)
// Four output pixels at a time in 16-bit lanes; the pairs are gathered by hand.
void scale_row_sse2(const std::uint32_t* src, const Tap* xs, std::size_t n, std::uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(ONE / 2);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000));
    const auto pair = [&](std::size_t a, std::size_t b) {
        const __m128i ab =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + xs[a].at)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + xs[b].at)));
        // First pixels' weights in the low half, second pixels' in the high half.
        const __m128i wa =
            _mm_unpacklo_epi64(_mm_set1_epi16(short(ONE - xs[a].w)), _mm_set1_epi16(short(xs[a].w)));
        const __m128i wb =
            _mm_unpacklo_epi64(_mm_set1_epi16(short(ONE - xs[b].w)), _mm_set1_epi16(short(xs[b].w)));
        const __m128i ma = _mm_mullo_epi16(_mm_unpacklo_epi8(ab, zero), wa);
        const __m128i mb = _mm_mullo_epi16(_mm_unpackhi_epi8(ab, zero), wb);
        const __m128i sum =
            _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi64(ma, mb), _mm_unpackhi_epi64(ma, mb)), half);
        return _mm_srli_epi16(sum, 7);
    };
    std::size_t x = 0;
    for (; x + 4 <= n; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_or_si128(_mm_packus_epi16(pair(x, x + 1), pair(x + 2, x + 3)), alpha));
    for (; x < n; ++x)
        out[x] = mix(src[xs[x].at], src[xs[x].at + 1], xs[x].w);
}

// The byte multiply-add takes unsigned weights and signed pixels, so pixels are shifted by
// -128 first and the sum back by 128 * ONE after: (ONE - w) p + w q, rounded, in 16 bits.
#define GLW_SSSE3 __attribute__((target("ssse3")))

GLW_SSSE3 inline __m128i mixed_ssse3(__m128i interleaved, __m128i weights) {
    const __m128i bias = _mm_set1_epi8(char(0x80));
    const __m128i back = _mm_set1_epi16(short(128 * ONE + ONE / 2));
    const __m128i sum = _mm_maddubs_epi16(weights, _mm_xor_si128(interleaved, bias));
    return _mm_srli_epi16(_mm_add_epi16(sum, back), 7);
}

GLW_SSSE3 inline __m128i two_pairs(const std::uint32_t* src, const Tap& a, const Tap& b) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + a.at));
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(lo), reinterpret_cast<const double*>(src + b.at)));
}

// `weights` holds ONE - w, w for each channel of each output pixel.
GLW_SSSE3 void scale_row_ssse3(const std::uint32_t* src, const Tap* xs, const std::uint8_t* weights,
                               std::size_t n, std::uint32_t* out) {
    // Each pair's two pixels channel by channel: b0 b1 g0 g1 r0 r1 a0 a1.
    const __m128i spread = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000));
    std::size_t x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128i w01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * x));
        const __m128i w23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * x + 16));
        const __m128i p01 = _mm_shuffle_epi8(two_pairs(src, xs[x], xs[x + 1]), spread);
        const __m128i p23 = _mm_shuffle_epi8(two_pairs(src, xs[x + 2], xs[x + 3]), spread);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_or_si128(_mm_packus_epi16(mixed_ssse3(p01, w01), mixed_ssse3(p23, w23)), alpha));
    }
    for (; x < n; ++x)
        out[x] = mix(src[xs[x].at], src[xs[x].at + 1], xs[x].w);
}

// The same eight pixels at a time. Unpacking and packing stay within each 128-bit half, so the
// rows' halves come out in order; the gathered pairs need one reorder.
#define GLW_AVX2 __attribute__((target("avx2")))

GLW_AVX2 inline __m256i mixed_avx2(__m256i interleaved, __m256i weights) {
    const __m256i bias = _mm256_set1_epi8(char(0x80));
    const __m256i back = _mm256_set1_epi16(short(128 * ONE + ONE / 2));
    const __m256i sum = _mm256_maddubs_epi16(weights, _mm256_xor_si256(interleaved, bias));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, back), 7);
}

GLW_AVX2 inline __m256i four_pairs(const std::uint32_t* src, const Tap* t) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(two_pairs(src, t[0], t[1])),
                                   two_pairs(src, t[2], t[3]), 1);
}

GLW_AVX2 void scale_row_avx2(const std::uint32_t* src, const Tap* xs, const std::uint8_t* weights,
                             std::size_t n, std::uint32_t* out) {
    const __m256i spread = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5,
                                            2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000));
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        // Halves: pixels x, x+1 | x+2, x+3 and x+4, x+5 | x+6, x+7.
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 8 * x));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 8 * x + 32));
        const __m256i p0 = _mm256_shuffle_epi8(four_pairs(src, xs + x), spread);
        const __m256i p1 = _mm256_shuffle_epi8(four_pairs(src, xs + x + 4), spread);
        // Packed as x, x+1, x+4, x+5 | x+2, x+3, x+6, x+7.
        const __m256i packed = _mm256_packus_epi16(mixed_avx2(p0, w0), mixed_avx2(p1, w1));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + x),
            _mm256_or_si256(_mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)), alpha));
    }
    if (x < n) scale_row_ssse3(src, xs + x, weights + 8 * x, n - x, out + x);
}

// Scaling up, eight neighbouring outputs read at most seven neighbouring source pixels: one
// load of eight, and the pairs picked from it in the register. `lefts` holds each output's
// first pixel within its group's window; `weights` the pairs' weights in the order the
// unpacking takes them (outputs 0, 1, 4, 5 then 2, 3, 6, 7).
GLW_AVX2 void scale_row_avx2_window(const std::uint32_t* src, const int* bases, const std::int32_t* lefts,
                                    const std::uint8_t* weights, std::size_t groups, std::uint32_t* out) {
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000));
    const __m256i next = _mm256_set1_epi32(1);
    for (std::size_t g = 0; g < groups; ++g) {
        const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + bases[g]));
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lefts + 8 * g));
        const __m256i left = _mm256_permutevar8x32_epi32(window, at);
        const __m256i right = _mm256_permutevar8x32_epi32(window, _mm256_add_epi32(at, next));
        const __m256i w_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 64 * g));
        const __m256i w_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 64 * g + 32));
        const __m256i lo = mixed_avx2(_mm256_unpacklo_epi8(left, right), w_lo);
        const __m256i hi = mixed_avx2(_mm256_unpackhi_epi8(left, right), w_hi);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g),
                            _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha));
    }
}

#undef GLW_AVX2
#undef GLW_SSSE3
#endif

ScalePath fastest_path() {
#if defined(__SSE2__)
    static const ScalePath fastest = __builtin_cpu_supports("avx2")    ? ScalePath::Avx2
                                     : __builtin_cpu_supports("ssse3") ? ScalePath::Ssse3
                                                                       : ScalePath::Sse2;
    return fastest;
#else
    return ScalePath::Portable;
#endif
}

} // namespace

struct ScalePlan::Data {
    QSize from, to;
    ScalePath path = ScalePath::Portable;
    std::vector<Tap> xs, ys;
    std::vector<std::uint8_t> weights; // ONE - w, w for each channel of each output pixel
    // The window path's leading groups of eight outputs: each group's first source pixel.
    std::vector<int> bases;
    std::vector<std::int32_t> lefts;
    std::vector<std::uint8_t> window_weights;
    std::vector<std::uint32_t> cache; // two scaled rows

    void make(QSize src, QSize dst, ScalePath p) {
        from = src, to = dst, path = p;
        xs = taps(src.width(), dst.width());
        ys = taps(src.height(), dst.height());
        const std::size_t w = std::size_t(dst.width());
        cache.assign(2 * w, 0);
        weights.clear();
        if (p == ScalePath::Avx2 || p == ScalePath::Ssse3) {
            weights.resize(w * 8);
            for (std::size_t i = 0; i < w; ++i)
                for (std::size_t c = 0; c < 4; ++c) {
                    weights[8 * i + 2 * c] = std::uint8_t(ONE - xs[i].w);
                    weights[8 * i + 2 * c + 1] = std::uint8_t(xs[i].w);
                }
        }
        bases.clear();
        lefts.clear();
        window_weights.clear();
        if (p != ScalePath::Avx2) return;
        for (std::size_t g = 0; 8 * g + 8 <= w; ++g) {
            const int base = xs[8 * g].at;
            // The window's eight pixels must lie in the row, and every pair within them.
            if (base + 8 > src.width() || xs[8 * g + 7].at + 1 - base > 7) break;
            bases.push_back(base);
            for (std::size_t k = 0; k < 8; ++k)
                lefts.push_back(xs[8 * g + k].at - base);
            for (std::size_t k : {0, 1, 4, 5, 2, 3, 6, 7})
                window_weights.insert(window_weights.end(), weights.begin() + std::ptrdiff_t(8 * (8 * g + k)),
                                      weights.begin() + std::ptrdiff_t(8 * (8 * g + k) + 8));
        }
    }
};

ScalePlan::ScalePlan()
    : _data(std::make_unique<Data>()) {}

ScalePlan::~ScalePlan() = default;

bool smooth_scale_path_available(ScalePath path) {
    switch (path) {
    case ScalePath::Fastest:
    case ScalePath::Portable:
        return true;
#if defined(__SSE2__)
    case ScalePath::Sse2:
        return true;
    case ScalePath::Avx2:
        return fastest_path() == ScalePath::Avx2;
    case ScalePath::Ssse3:
        return fastest_path() == ScalePath::Avx2 || fastest_path() == ScalePath::Ssse3;
#else
    default:
        return false;
#endif
    }
    return false;
}

void smooth_scale_into(QImage src, QImage& out, ScalePath path) {
    ScalePlan plan;
    smooth_scale_into(std::move(src), out, plan, path);
}

void smooth_scale_into(QImage src, QImage& out, ScalePlan& scale_plan, ScalePath path) {
    const QSize to = out.size();
    if (src.format() != QImage::Format_RGB32) src = src.convertToFormat(QImage::Format_RGB32);
    while (src.width() >= 2 * to.width() && src.height() >= 2 * to.height() && src.width() > 1 &&
           src.height() > 1)
        src = halved(src);
    if (out.isNull() || src.isNull()) return;
    // A one-pixel-wide source gets a second column, so every tap has a pair to read.
    if (src.width() == 1) src = src.scaled(2, src.height());
    if (path == ScalePath::Fastest || !smooth_scale_path_available(path)) path = fastest_path();
    ScalePlan::Data& plan = *scale_plan._data;
    if (plan.from != src.size() || plan.to != to || plan.path != path) plan.make(src.size(), to, path);
    const std::vector<Tap>& xs = plan.xs;
    const std::vector<Tap>& ys = plan.ys;
    const std::vector<std::uint8_t>& weights = plan.weights;
    const std::size_t w = std::size_t(to.width());
    // Columns first, each source row once, kept in a slot by its parity: an output row needs
    // two neighbouring rows, and scaling up reuses them for several output rows.
    std::vector<std::uint32_t>& cache = plan.cache;
    int cached[2] = {-1, -1};
    const auto row = [&](int y) {
        std::uint32_t* slot = cache.data() + w * std::size_t(y & 1);
        if (cached[y & 1] != y) {
            const auto* s = reinterpret_cast<const std::uint32_t*>(src.constScanLine(y));
            switch (path) {
#if defined(__SSE2__)
            case ScalePath::Avx2: {
                const std::size_t done = 8 * plan.bases.size();
                scale_row_avx2_window(s, plan.bases.data(), plan.lefts.data(), plan.window_weights.data(),
                                      plan.bases.size(), slot);
                if (done < w)
                    scale_row_avx2(s, xs.data() + done, weights.data() + 8 * done, w - done, slot + done);
                break;
            }
            case ScalePath::Ssse3:
                scale_row_ssse3(s, xs.data(), weights.data(), w, slot);
                break;
            case ScalePath::Sse2:
                scale_row_sse2(s, xs.data(), w, slot);
                break;
#endif
            default:
                scale_row_portable(s, xs.data(), w, slot);
                break;
            }
            cached[y & 1] = y;
        }
        return slot;
    };
    uchar* bits = out.bits();
    const qsizetype stride = out.bytesPerLine();
    for (int y = 0; y < to.height(); ++y) {
        const Tap ty = ys[std::size_t(y)];
        auto* o = reinterpret_cast<std::uint32_t*>(bits + y * stride);
        const std::uint32_t* a = row(ty.at);
        if (ty.w == 0) {
            std::memcpy(o, a, w * sizeof(std::uint32_t));
            continue;
        }
        const std::uint32_t* b = row(ty.at + 1);
        if (ty.w == ONE) {
            std::memcpy(o, b, w * sizeof(std::uint32_t));
            continue;
        }
        // libyuv's weights are 8-bit: twice ours gives the same sums and the same rounding.
        libyuv::ARGBInterpolate(reinterpret_cast<const std::uint8_t*>(a), 0,
                                reinterpret_cast<const std::uint8_t*>(b), 0,
                                reinterpret_cast<std::uint8_t*>(o), 0, int(w), 1, int(2 * ty.w));
    }
}
