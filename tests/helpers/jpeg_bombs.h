#pragma once

// Hostile JPEGs made from real ones, for the tests, the fuzz seeds and the hostile-peer bench.

#include <QByteArray>

namespace glw::test {

// Where the first frame header (SOF0–SOF15 but DHT, JPG and DAC) of `jpeg` starts, or -1. Found
// by a plain search, not by the walk the tests check.
inline qsizetype find_frame_header(const QByteArray& jpeg) {
    for (qsizetype i = 2; i + 1 < jpeg.size(); ++i) {
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && marker >= 0xC0 && marker <= 0xCF &&
            marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return i;
    }
    return -1;
}

// `jpeg` with another frame header marker (0xC9: arithmetic-coded, 0xC3: lossless, ...); the
// rest is as the encoder wrote it. Empty when it has no frame header.
inline QByteArray with_frame_marker(QByteArray jpeg, unsigned char marker) {
    const qsizetype at = find_frame_header(jpeg);
    if (at < 0) return {};
    jpeg[at + 1] = char(marker);
    return jpeg;
}

// A scan bomb: `jpeg` up to its first scan (a progressive one up to its last, so that every table
// its scans use is defined), then `scans` scans of one component each that carry no data, then
// the end of the image. Each costs a few bytes to send, and a decoder that takes them passes
// over every block of the component once more for each: spectral (AC) scans for a progressive
// frame, whole-component scans for a sequential one.
inline QByteArray scan_bomb(const QByteArray& jpeg, int scans) {
    const qsizetype header = find_frame_header(jpeg);
    if (header < 0 || header + 10 >= jpeg.size()) return {};
    const bool progressive = static_cast<unsigned char>(jpeg[header + 1]) == 0xC2;
    const QByteArray sos_marker("\xFF\xDA", 2);
    const qsizetype cut = progressive ? jpeg.lastIndexOf(sos_marker) : jpeg.indexOf(sos_marker);
    const int components = static_cast<unsigned char>(jpeg[header + 9]);
    if (cut < header || components == 0) return {};
    QByteArray bomb = jpeg.left(cut);
    bomb.reserve(bomb.size() + qsizetype(scans) * 10 + 2);
    for (int i = 0; i < scans; ++i) {
        // Component ids follow the count, three bytes a component.
        const char id = jpeg[header + 10 + 3 * (i % components)];
        const char start = progressive ? 1 : 0;
        const char sos[] = {'\xFF', '\xDA', 0, 8, 1, id, 0, start, 63, 0};
        bomb.append(sos, sizeof sos);
    }
    bomb.append("\xFF\xD9", 2);
    return bomb;
}

} // namespace glw::test
