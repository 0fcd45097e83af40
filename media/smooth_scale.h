#pragma once

#include <QImage>

// How smooth_scale_into computes; every path gives the same pixels.
enum class ScalePath {
    Fastest,  // the fastest this CPU has
    Avx2,     // byte multiply-add eight pixels at a time, where the CPU has it
    Ssse3,    // byte multiply-add, where the CPU has it
    Sse2,     // 16-bit lanes, every x86-64 CPU
    Portable, // plain C++, what other CPUs take
};

// Bilinear scaling of `src` to the size of `out`, into its pixels, on the calling thread alone:
// Qt's own smooth scaling hands rows to a thread pool that would wake for every frame.
// A path this CPU lacks falls back to the fastest it has.
void smooth_scale_into(QImage src, QImage& out, ScalePath path = ScalePath::Fastest);
bool smooth_scale_path_available(ScalePath path);
