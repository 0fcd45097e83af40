#pragma once

#include <memory>

#include <QImage>

// How smooth_scale_into computes its columns; every path gives the same pixels. Rows are
// mixed by libyuv.
enum class ScalePath {
    Fastest,  // the fastest this CPU has
    Avx2,     // byte multiply-add eight pixels at a time, where the CPU has it
    Ssse3,    // byte multiply-add, where the CPU has it
    Sse2,     // 16-bit lanes, every x86-64 CPU
    Portable, // plain C++, what other CPUs take
};

// What a scale between two sizes needs besides the pixels (taps, weights, two rows), kept by
// its caller: a call's video scales every frame between the same two sizes. Used by one
// thread at a time. Not a thread_local: a MinGW build frees those before their destructors run.
class ScalePlan {
public:
    ScalePlan();
    ~ScalePlan();
    ScalePlan(const ScalePlan&) = delete;
    ScalePlan& operator=(const ScalePlan&) = delete;

    struct Data;

private:
    friend void smooth_scale_into(QImage src, QImage& out, ScalePlan& plan, ScalePath path);
    std::unique_ptr<Data> _data;
};

// Bilinear scaling of `src` to the size of `out`, into its pixels, on the calling thread alone:
// Qt's own smooth scaling hands rows to a thread pool that would wake for every frame. Sampled
// at pixel centres, upward too, with rounded weights: libyuv's own ARGB scaler aligns corners
// when scaling up and its column filter's weights sum to 127/128, which darkens the picture.
// A path this CPU lacks falls back to the fastest it has. `plan` is remade when the sizes or
// the path differ from its last use.
void smooth_scale_into(QImage src, QImage& out, ScalePlan& plan, ScalePath path = ScalePath::Fastest);
// With a plan of its own, for a single scale.
void smooth_scale_into(QImage src, QImage& out, ScalePath path = ScalePath::Fastest);
bool smooth_scale_path_available(ScalePath path);
