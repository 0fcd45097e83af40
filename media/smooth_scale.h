#pragma once

#include <QImage>

// Bilinear scaling of `src` to the size of `out`, into its pixels, on the calling thread alone:
// Qt's own smooth scaling hands rows to a thread pool that would wake for every frame.
// `portable` forces the plain C++ path that CPUs without the vector path take.
void smooth_scale_into(QImage src, QImage& out, bool portable = false);
bool smooth_scaling_has_vector_path();
