#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <QImage>
#include <QTest>

#include "media/smooth_scale.h"

namespace {

// A picture as doubles per channel (blue, green, red), for the reference below.
struct Plane {
    int w = 0, h = 0;
    std::vector<double> v; // 3 per pixel
    double at(int x, int y, int c) const { return v[std::size_t(3 * (y * w + x) + c)]; }
};

Plane plane_of(const QImage& img) {
    Plane p{img.width(), img.height(), {}};
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const QRgb c = img.pixel(x, y);
            p.v.insert(p.v.end(), {double(qBlue(c)), double(qGreen(c)), double(qRed(c))});
        }
    return p;
}

// What the scaler is meant to compute, plainly: while the picture is at least twice the target
// both ways, each 2 x 2 block becomes its mean (an odd last row or column dropped); then each
// output pixel is the bilinear mix at its centre's place in the source, clamped to the edges.
QImage reference_scale(const QImage& src, QSize to) {
    Plane p = plane_of(src);
    while (p.w >= 2 * to.width() && p.h >= 2 * to.height() && p.w > 1 && p.h > 1) {
        Plane half{p.w / 2, p.h / 2, {}};
        for (int y = 0; y < half.h; ++y)
            for (int x = 0; x < half.w; ++x)
                for (int c = 0; c < 3; ++c)
                    half.v.push_back((p.at(2 * x, 2 * y, c) + p.at(2 * x + 1, 2 * y, c) +
                                      p.at(2 * x, 2 * y + 1, c) + p.at(2 * x + 1, 2 * y + 1, c)) /
                                     4);
        p = std::move(half);
    }
    const auto place = [](int i, int from, int to) {
        return std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
    };
    QImage out(to, QImage::Format_RGB32);
    for (int y = 0; y < to.height(); ++y) {
        const double py = place(y, p.h, to.height());
        const int y0 = int(py), y1 = std::min(y0 + 1, p.h - 1);
        for (int x = 0; x < to.width(); ++x) {
            const double px = place(x, p.w, to.width());
            const int x0 = int(px), x1 = std::min(x0 + 1, p.w - 1);
            int ch[3];
            for (int c = 0; c < 3; ++c) {
                const double top = p.at(x0, y0, c) * (1 - (px - x0)) + p.at(x1, y0, c) * (px - x0);
                const double bottom = p.at(x0, y1, c) * (1 - (px - x0)) + p.at(x1, y1, c) * (px - x0);
                ch[c] = int(std::lround(top * (1 - (py - y0)) + bottom * (py - y0)));
            }
            out.setPixel(x, y, qRgb(ch[2], ch[1], ch[0]));
        }
    }
    return out;
}

// Full-range noise with every fourth pixel at a channel's extreme: a shifted sampling grid or a
// lane that overflows shows as a large difference, a bias as a small one everywhere.
QImage noise(QSize size) {
    QImage img(size, QImage::Format_RGB32);
    std::uint32_t seed = 2024;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int v = int(seed >> 8);
            img.setPixel(x, y,
                         (x + y) % 4 ? qRgb(v & 255, (v >> 8) & 255, (v >> 16) & 255)
                                     : qRgb(255 * (v & 1), 255 * ((v >> 1) & 1), 255));
        }
    return img;
}

// The largest channel difference, and whether every pixel's stored alpha byte is opaque: a
// RGB32 picture must keep 0xFF there, which QImage::pixel() would hide.
struct Diff {
    int worst = 0;
    QPoint where;
    bool opaque = true;
};

Diff compare(const QImage& got, const QImage& want) {
    Diff d;
    for (int y = 0; y < got.height(); ++y) {
        const auto* raw = reinterpret_cast<const QRgb*>(got.constScanLine(y));
        for (int x = 0; x < got.width(); ++x) {
            if (qAlpha(raw[x]) != 255) d.opaque = false;
            const QRgb a = raw[x], b = want.pixel(x, y);
            const int diff = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                       std::abs(qBlue(a) - qBlue(b))});
            if (diff > d.worst) d.worst = diff, d.where = QPoint(x, y);
        }
    }
    return d;
}

} // namespace

class TestSmoothScale : public QObject {
    Q_OBJECT

private slots:
    void matches_plain_bilinear_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::newRow("up 160x120 to 373x281") << QSize(160, 120) << QSize(373, 281);
        QTest::newRow("up far, 20x15 to 333x250") << QSize(20, 15) << QSize(333, 250);
        QTest::newRow("down under twice, 640x480 to 373x280") << QSize(640, 480) << QSize(373, 280);
        QTest::newRow("down, one halving, 1280x720 to 373x210") << QSize(1280, 720) << QSize(373, 210);
        QTest::newRow("down, three halvings, 1280x720 to 101x57") << QSize(1280, 720) << QSize(101, 57);
        QTest::newRow("odd sizes down, 161x121 to 53x39") << QSize(161, 121) << QSize(53, 39);
        QTest::newRow("odd sizes up, 33x17 to 97x61") << QSize(33, 17) << QSize(97, 61);
        QTest::newRow("wide up and tall down, 40x300 to 91x70") << QSize(40, 300) << QSize(91, 70);
        QTest::newRow("one column up to 7x5") << QSize(1, 3) << QSize(7, 5);
        QTest::newRow("one row up to 6x3") << QSize(5, 1) << QSize(6, 3);
        QTest::newRow("down to one pixel") << QSize(64, 48) << QSize(1, 1);
        QTest::newRow("same size") << QSize(37, 23) << QSize(37, 23);
    }
    void matches_plain_bilinear() {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        const QImage picture = noise(source);
        const QImage want = reference_scale(picture, target);
        // A flat picture has one right answer at any size: the same colour, to the level.
        QImage flat(source, QImage::Format_RGB32);
        flat.fill(qRgb(255, 254, 1));
        for (ScalePath path :
             {ScalePath::Fastest, ScalePath::Avx2, ScalePath::Ssse3, ScalePath::Sse2, ScalePath::Portable}) {
            if (!smooth_scale_path_available(path)) continue;
            QImage got(target, QImage::Format_RGB32);
            got.fill(Qt::black);
            smooth_scale_into(picture, got, path);
            const Diff d = compare(got, want);
            QVERIFY2(d.worst <= 2, qPrintable(QString("path %1: a channel off by %2 at %3,%4")
                                                  .arg(int(path))
                                                  .arg(d.worst)
                                                  .arg(d.where.x())
                                                  .arg(d.where.y())));
            QVERIFY2(d.opaque, qPrintable(QString("path %1: alpha not 0xFF").arg(int(path))));

            QImage flat_out(target, QImage::Format_RGB32);
            flat_out.fill(Qt::black);
            smooth_scale_into(flat, flat_out, path);
            QImage flat_want(target, QImage::Format_RGB32);
            flat_want.fill(qRgb(255, 254, 1));
            const Diff f = compare(flat_out, flat_want);
            QVERIFY2(
                f.worst == 0 && f.opaque,
                qPrintable(QString("path %1: a flat picture changed by %2").arg(int(path)).arg(f.worst)));
        }
    }

    // One plan kept across frames follows a change of sizes instead of reusing stale taps.
    void plan_follows_new_sizes() {
        ScalePlan plan;
        const QSize sizes[][2] = {{{160, 120}, {373, 280}}, {{640, 480}, {97, 73}}, {{160, 120}, {373, 280}}};
        for (const auto& s : sizes) {
            const QImage picture = noise(s[0]);
            QImage got(s[1], QImage::Format_RGB32);
            smooth_scale_into(picture, got, plan);
            QVERIFY(compare(got, reference_scale(picture, s[1])).worst <= 2);
        }
    }
};

QTEST_GUILESS_MAIN(TestSmoothScale)
#include "test_smooth_scale.moc"
