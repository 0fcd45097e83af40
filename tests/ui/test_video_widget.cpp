#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <QEvent>
#include <QImage>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

#include "support/test_main.h"
#include "ui/video_widget.h"

namespace {
const QColor FRAME(200, 40, 90);

QImage frame(int w, int h) {
    QImage p(w, h, QImage::Format_RGB32);
    p.fill(FRAME);
    return p;
}

bool is_black(QRgb c) {
    return qRed(c) == 0 && qGreen(c) == 0 && qBlue(c) == 0;
}
bool is_frame(QRgb c) {
    return qAbs(qRed(c) - FRAME.red()) < 3 && qAbs(qGreen(c) - FRAME.green()) < 3 &&
           qAbs(qBlue(c) - FRAME.blue()) < 3;
}

bool is_border(QRgb c) {
    return c == QColor(0x4C, 0xAF, 0x50).rgb();
}

// Every pixel of the outermost ring is the view's green frame.
bool framed_in_green(const QImage& img) {
    for (int x = 0; x < img.width(); ++x)
        if (!is_border(img.pixel(x, 0)) || !is_border(img.pixel(x, img.height() - 1))) return false;
    for (int y = 0; y < img.height(); ++y)
        if (!is_border(img.pixel(0, y)) || !is_border(img.pixel(img.width() - 1, y))) return false;
    return true;
}

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// What takes the frame away; ClearUnnamed clears a view made without a placeholder.
enum class FrameGone { SetText, ClearUnnamed, NullFrame, Clear };
} // namespace

Q_DECLARE_METATYPE(FrameGone)

namespace {
// Pixels of the view's white overlay text.
int white_pixels(const QImage& img) {
    int white = 0;
    for (int y = 1; y < img.height() - 1; ++y)
        for (int x = 1; x < img.width() - 1; ++x)
            if (qGray(img.pixel(x, y)) > 230) ++white;
    return white;
}
} // namespace

class TestVideoWidget : public QObject {
    Q_OBJECT

private slots:
    void construction() {
        VideoWidget view;
        QVERIFY(view.testAttribute(Qt::WA_OpaquePaintEvent));
        QCOMPARE(view.minimumSize(), QSize(420, 280));
    }

    // A frame repaints the view alone, also once the view has a style sheet of its own and has
    // moved into a layout (re-polishing it there drops its opaque attribute).
    void repaint_leaves_parents_alone() {
        QWidget window;
        window.setStyleSheet(QStringLiteral("QWidget { background-color: #1e1e1e; }"));
        auto* page = new QWidget();
        auto* view = new VideoWidget();
        view->setStyleSheet(QStringLiteral("border: 1px solid #4CAF50;"));
        (new QVBoxLayout(page))->addWidget(view);
        (new QVBoxLayout(&window))->addWidget(page);
        window.resize(500, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(view->testAttribute(Qt::WA_OpaquePaintEvent));
        PaintCounter on_window, on_view;
        window.installEventFilter(&on_window);
        view->installEventFilter(&on_view);
        view->set_frame(frame(480, 360));
        view->repaint();
        QCOMPARE(on_view.paints, 1);
        QCOMPARE(on_window.paints, 0);
    }

    // The frame keeps its aspect ratio and is centred; the bands stay black.
    void scaled_and_centred_data() {
        QTest::addColumn<QSize>("source");
        QTest::newRow("480x360 scaled down") << QSize(480, 360);
        QTest::newRow("160x120 scaled up") << QSize(160, 120);
    }
    void scaled_and_centred() {
        QFETCH(QSize, source);
        VideoWidget view(QStringLiteral("waiting"));
        view.resize(420, 280);
        view.set_frame(frame(source.width(), source.height()));
        const QImage img = view.grab().toImage();
        QCOMPARE(img.size(), QSize(420, 280));
        // 373 x 280 at x 23: columns 0..22 and 396..419 are bands.
        for (int y : {1, 140, 278}) {
            QVERIFY2(is_black(img.pixel(22, y)), qPrintable(QString("x 22 y %1").arg(y)));
            QVERIFY2(is_frame(img.pixel(23, y)), qPrintable(QString("x 23 y %1").arg(y)));
            QVERIFY2(is_frame(img.pixel(395, y)), qPrintable(QString("x 395 y %1").arg(y)));
            QVERIFY2(is_black(img.pixel(396, y)), qPrintable(QString("x 396 y %1").arg(y)));
            QVERIFY(is_frame(img.pixel(210, y)));
        }
        QVERIFY(is_black(img.pixel(1, 1)));
        QVERIFY(is_black(img.pixel(418, 278)));
        // The frame covers the picture's edge too.
        QVERIFY(framed_in_green(img));
    }

    // The scaled copy kept between paints follows a resize and a new frame of the same size.
    void scaled_copy_follows_size_and_frame() {
        VideoWidget view;
        view.resize(420, 280);
        view.set_frame(frame(480, 360));
        QVERIFY(is_frame(view.grab().toImage().pixel(23, 140)));
        view.resize(640, 280); // 373 x 280 at x 133
        QImage img = view.grab().toImage();
        QVERIFY(is_black(img.pixel(132, 140)));
        QVERIFY(is_frame(img.pixel(133, 140)));
        QVERIFY(is_frame(img.pixel(505, 140)));
        QVERIFY(is_black(img.pixel(506, 140)));
        view.resize(420, 560); // 420 x 315 at y 122
        img = view.grab().toImage();
        QVERIFY(is_black(img.pixel(210, 121)));
        QVERIFY(is_frame(img.pixel(210, 122)));
        QVERIFY(is_frame(img.pixel(1, 436))); // column 0 is the green border
        QVERIFY(is_black(img.pixel(210, 437)));
        QImage green(480, 360, QImage::Format_RGB32);
        green.fill(Qt::green);
        view.set_frame(green);
        QCOMPARE(QColor(view.grab().toImage().pixel(210, 280)), QColor(Qt::green));
    }

    // Scaled up, down and far down, the picture is Qt's own smooth scaling of it within a
    // rounding step or two: no channel swapped, no row or column shifted.
    void scaling_is_smooth_data() {
        QTest::addColumn<QSize>("source");
        QTest::newRow("160x120 up") << QSize(160, 120);
        QTest::newRow("640x480 down") << QSize(640, 480);
        QTest::newRow("1280x960 down more than twice") << QSize(1280, 960);
    }
    void scaling_is_smooth() {
        QFETCH(QSize, source);
        QImage picture(source, QImage::Format_RGB32);
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                picture.setPixel(x, y,
                                 qRgb(x * 255 / source.width(), y * 255 / source.height(),
                                      128 + int(100 * std::sin(x * 0.05) * std::cos(y * 0.04))));
        VideoWidget view;
        view.resize(420, 280);
        view.set_frame(picture);
        const QImage shown = view.grab().toImage().copy(23, 0, 373, 280);
        const QImage qt = picture.scaled(373, 280, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        int worst = 0;
        // The outermost pixels are left out: edge handling differs between scalers.
        for (int y = 2; y < 278; ++y)
            for (int x = 2; x < 371; ++x) {
                const QRgb a = shown.pixel(x, y), b = qt.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b))});
            }
        QVERIFY2(worst <= 6, qPrintable(QString("a channel differs by %1").arg(worst)));
    }

    // Every vector path gives the portable path's pixels: full-range noise (so a lane that
    // overflows shows), sizes whose rows end off a multiple of four, one-pixel edges.
    void vector_and_portable_paths_agree_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::newRow("480x360 up to 640x480") << QSize(480, 360) << QSize(640, 480);
        QTest::newRow("161x121 up to 373x281") << QSize(161, 121) << QSize(373, 281);
        QTest::newRow("640x480 down to 373x280") << QSize(640, 480) << QSize(373, 280);
        QTest::newRow("1 column up to 7x5") << QSize(1, 3) << QSize(7, 5);
        QTest::newRow("1 row up to 6x3") << QSize(5, 1) << QSize(6, 3);
    }
    void vector_and_portable_paths_agree() {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QImage picture(source, QImage::Format_RGB32);
        std::uint32_t seed = 12345;
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                // Every fourth pixel at a channel's extreme, the rest anywhere.
                const int v = int(seed >> 8);
                picture.setPixel(x, y,
                                 (x + y) % 4 ? qRgb(v & 255, (v >> 8) & 255, (v >> 16) & 255)
                                             : qRgb(255 * (v & 1), 255 * ((v >> 1) & 1), 255));
            }
        QImage portable(target, QImage::Format_RGB32);
        portable.fill(Qt::white);
        smooth_scale_into(picture, portable, ScalePath::Portable);
        int compared = 0;
        for (ScalePath path : {ScalePath::Avx2, ScalePath::Ssse3, ScalePath::Sse2}) {
            if (!smooth_scale_path_available(path)) continue;
            ++compared;
            QImage vector(target, QImage::Format_RGB32);
            vector.fill(Qt::black);
            smooth_scale_into(picture, vector, path);
            for (int y = 0; y < target.height(); ++y)
                for (int x = 0; x < target.width(); ++x)
                    QVERIFY2(vector.pixel(x, y) == portable.pixel(x, y),
                             qPrintable(QString("path %1 x %2 y %3").arg(int(path)).arg(x).arg(y)));
        }
        if (compared == 0) QSKIP("no vector path on this CPU");
    }

    // Watching a call: frames that stop leave the last one dimmed under the pause text; a
    // peer that never sends one is said to send none. The peer's name follows its nickname.
    void pause_while_watching_data() {
        QTest::addColumn<bool>("frames_came");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("frames stop") << true << QString() << QString("📷  Bob paused video");
        QTest::newRow("no frame at all")
            << false << QString("Waiting for video from Bob…") << QString("No video from Bob");
    }
    void pause_while_watching() {
        QFETCH(bool, frames_came);
        QFETCH(QString, before);
        QFETCH(QString, after);
        VideoWidget view(QStringLiteral("Stream stopped"));
        view.resize(420, 280);
        QSignalSpy stalled(&view, &VideoWidget::stalled_changed);
        view.watch_stream(QStringLiteral("127.0.0.1"));
        view.set_peer_name(QStringLiteral("Bob"));
        if (frames_came) view.set_frame(frame(480, 360));
        QCOMPARE(view.shown_text(), before);
        QVERIFY(!view.stalled());

        QTRY_VERIFY(view.stalled());
        QCOMPARE(stalled.count(), 1);
        QCOMPARE(view.shown_text(), after);
        const QImage img = view.grab().toImage();
        if (frames_came) {
            // Still the frame's colour, darker, with the text over it.
            const QColor c = img.pixel(30, 30);
            QVERIFY2(c.red() < FRAME.red() / 2 && c.red() > 20 && c.blue() > c.green(), qPrintable(c.name()));
            QVERIFY(white_pixels(img) > 50);
        } else {
            QCOMPARE(white_pixels(img), 0);
        }

        // The next frame ends the pause; the end of the call takes the texts away.
        view.set_frame(frame(480, 360));
        QVERIFY(!view.stalled());
        QCOMPARE(view.shown_text(), QString());
        QVERIFY(is_frame(view.grab().toImage().pixel(30, 30)));
        view.stop_watching();
        view.clear();
        QCOMPARE(view.shown_text(), QString("Stream stopped"));
    }

    // The pause is noticed by a single-shot timer that each frame restarts; nothing runs while
    // the view is not watching, whatever frames it is handed.
    void pause_timer_runs_only_while_watching() {
        VideoWidget view;
        auto* timer = view.findChild<QTimer*>();
        QVERIFY(timer);
        QVERIFY(timer->isSingleShot());
        view.set_frame(frame(480, 360));
        QVERIFY(!timer->isActive());
        view.watch_stream(QStringLiteral("Bob"));
        QVERIFY(timer->isActive());
        QTRY_VERIFY(view.stalled());
        QVERIFY(!timer->isActive());
        view.set_frame(frame(480, 360));
        QVERIFY(timer->isActive());
        view.stop_watching();
        QVERIFY(!timer->isActive());
        QVERIFY(!view.stalled());
        view.set_frame(frame(480, 360));
        QVERIFY(!timer->isActive());
        QCOMPARE(view.shown_text(), QString());
    }

    // Without a drawable frame: the placeholder in grey on black, or black alone.
    void without_frame_data() {
        QTest::addColumn<FrameGone>("action");
        QTest::addColumn<bool>("text_shown");
        QTest::newRow("setText drops the frame") << FrameGone::SetText << true;
        QTest::newRow("clear, empty placeholder") << FrameGone::ClearUnnamed << false;
        QTest::newRow("null frame shows placeholder") << FrameGone::NullFrame << true;
        QTest::newRow("clear keeps placeholder") << FrameGone::Clear << true;
    }
    void without_frame() {
        QFETCH(FrameGone, action);
        QFETCH(bool, text_shown);
        VideoWidget view(
            action == FrameGone::ClearUnnamed ? QString() : QStringLiteral("Waiting for peer video stream…"));
        view.resize(420, 280);
        view.set_frame(frame(480, 360));
        switch (action) {
        case FrameGone::SetText:
            view.setText(QStringLiteral("Video paused"));
            break;
        case FrameGone::ClearUnnamed:
            view.clear();
            break;
        case FrameGone::NullFrame:
            view.set_frame(QImage());
            break;
        case FrameGone::Clear:
            view.clear();
            break;
        }
        const QImage img = view.grab().toImage();
        QVERIFY(framed_in_green(img));
        int grey = 0, other = 0;
        for (int y = 1; y < img.height() - 1; ++y) {
            for (int x = 1; x < img.width() - 1; ++x) {
                const QRgb c = img.pixel(x, y);
                if (is_black(c)) continue;
                // Antialiased glyph edges fall between black and the text's grey.
                if (qRed(c) == qGreen(c) && qGreen(c) == qBlue(c) && qRed(c) <= 100)
                    ++grey;
                else
                    ++other;
            }
        }
        QCOMPARE(other, 0);
        QCOMPARE(grey > 0, text_shown);
        if (text_shown) {
            // Centred: the text's pixels straddle the middle column, far from the edges.
            QVERIFY(is_black(img.pixel(2, 140)));
            QVERIFY(is_black(img.pixel(210, 5)));
        }
    }
};

GLW_TEST_MAIN(TestVideoWidget)
#include "test_video_widget.moc"
