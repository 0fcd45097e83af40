/*
 * Checks the startup splash by the pixels it paints and the messages it emits. Each test function
 * and each data row runs between init and cleanup, which move the working directory to a shared
 * temporary one holding no splash.png, and back again. The picture test may write that file before
 * it calls create_splash, then measures the pixmap in horizontal bands with white_pixels. The
 * message test works on the drawn picture, records messageChanged while the messages play and
 * compares the texts with splash_messages.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <opencv2/core/utility.hpp>
#include <portaudio.h>

#include "support/test_main.h"
#include "ui/splash.h"

namespace {

// Text is painted white and antialiased: count what is nearly white.
int white_pixels(const QImage& image, const QRect& area) {
    int count = 0;
    // Clipping keeps pixelColor inside the image; an area wholly outside it gives an empty
    // rectangle, whose bottom is above its top, so the count is 0.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() >= 200 && c.green() >= 200 && c.blue() >= 200) ++count;
        }
    return count;
}

// The row numbered to is left out: 40 and 100 cover y 40 to 99.
QRect rows(const QImage& image, int from, int to) {
    return QRect(0, from, image.width(), to - from);
}

} // namespace

class TestSplash : public QObject {
    Q_OBJECT

    // The resources are looked up in the working directory of an uninstalled run.
    QTemporaryDir resources;
    QString previous_dir;

private slots:
    void init() {
        QVERIFY(resources.isValid());
        // The data rows share one directory, so a picture left by an earlier row would otherwise
        // be loaded in the "no file" case.
        QFile::remove(resources.filePath("splash.png"));
        previous_dir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(resources.path()));
    }
    void cleanup() { QDir::setCurrent(previous_dir); }

    void picture_cases_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<bool>("face_art");
        QTest::newRow("large file scaled down") << "1600x1200" << QSize(800, 600) << false;
        // The width is the limit here: 800 / 1000 = 0.8, so the height becomes 500 * 0.8 = 400 and
        // the splash itself is smaller, not padded to 600.
        QTest::newRow("wide file keeps its shape") << "1000x500" << QSize(800, 400) << false;
        QTest::newRow("file that is no image") << "garbage" << QSize(800, 600) << false;
        QTest::newRow("no file") << "" << QSize(800, 600) << true;
    }
    void picture_cases() {
        QFETCH(QString, file);
        QFETCH(QSize, picture);
        QFETCH(bool, face_art);
        const QString path = resources.filePath("splash.png");
        if (file == "garbage") {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("this is not a PNG file\n");
        } else if (!file.isEmpty()) {
            const QStringList size = file.split('x');
            QImage art(size[0].toInt(), size[1].toInt(), QImage::Format_RGB32);
            // No channel reaches 200, so the ground itself adds nothing to white_pixels.
            art.fill(QColor(40, 70, 150));
            QVERIFY(art.save(path, "PNG"));
        }

        std::unique_ptr<QSplashScreen> splash = create_splash();
        QVERIFY(splash);
        QVERIFY(splash->windowFlags() & Qt::WindowStaysOnTopHint);
        const QImage image = splash->pixmap().toImage();
        QCOMPARE(image.size(), picture);
        const int height = image.height();

        // A picture loaded from the file keeps its colour; otherwise it is the drawn dark one.
        const QColor expected_ground =
            (file.isEmpty() || file == "garbage") ? QColor(20, 20, 20) : QColor(40, 70, 150);
        QCOMPARE(image.pixelColor(3, 3).rgb(), expected_ground.rgb());

        // Title and maker sit in their bands, and nothing white lies outside the three places
        // that carry text.
        QVERIFY(white_pixels(image, rows(image, 40, 100)) > 100);
        QVERIFY(white_pixels(image, rows(image, height - 80, height - 30)) > 50);
        QCOMPARE(white_pixels(image, rows(image, 0, 36)), 0);
        QCOMPARE(white_pixels(image, rows(image, height - 26, height)), 0);
        // From below the title band to above the maker's: y 104 to 519 for a height of 600, 104 to
        // 319 for 400.
        const QRect art_area(0, 104, image.width(), height - 80 - 104);
        if (!face_art) {
            QCOMPARE(white_pixels(image, art_area), 0);
            return;
        }
        for (int i = 0; i < 7; ++i) {
            // Baselines run from 260 to 416. The first box covers y 242 to 265 and the next 268 to
            // 291, so the text of one line cannot make up for another that is missing.
            const int baseline = 260 + 26 * i;
            const QRect line(230, baseline - 18, 360, 24);
            QVERIFY2(white_pixels(image, line) > 10, qPrintable(QString("face line %1 missing").arg(i)));
            // Nothing to the left of the art's left edge.
            QCOMPARE(white_pixels(image, QRect(0, baseline - 18, 230, 24)), 0);
        }
    }

    void messages_play_in_order_at_the_bottom() {
        std::unique_ptr<QSplashScreen> splash = create_splash();
        QVERIFY(splash);
        // The spy has to be connected before the messages play, or the first ones would go
        // uncounted.
        QSignalSpy shown(splash.get(), &QSplashScreen::messageChanged);
        play_splash_messages(*splash, 0);
        QVERIFY(splash->isVisible());

        QCOMPARE(shown.count(), 9);
        QStringList texts;
        for (const QList<QVariant>& args : shown) {
            const QString text = args.at(0).toString();
            // Exactly seven newlines must lead the text; the prefix test comes first, so a shorter
            // text is never indexed at 7.
            QVERIFY2(text.startsWith("\n\n\n\n\n\n\n") && text[7] != '\n', qPrintable(text));
            texts << text.mid(7);
        }
        QCOMPARE(texts.first(), QString("Initializing Gloamwire v1.0…"));
        QCOMPARE(texts.last(), QString("System ready — awaiting peer connection…"));
        QCOMPARE(texts, splash_messages());
        // The engine line names the versions of the libraries this program is linked with.
        const QString engine = texts[3];
        QVERIFY2(engine.startsWith("Configuring media streaming engine (") && engine.endsWith(")…"),
                 qPrintable(engine));
        QVERIFY2(engine.contains(QString("OpenCV %1 / ").arg(QString::fromStdString(cv::getVersionString()))),
                 qPrintable(engine));
        QVERIFY2(engine.contains(QString("PortAudio v%1").arg(Pa_GetVersionInfo()->versionMajor)),
                 qPrintable(engine));

        // The last message is painted in white along the bottom edge, below the maker.
        const QImage shot = splash->grab().toImage();
        QVERIFY(white_pixels(shot, rows(shot, shot.height() - 26, shot.height())) > 20);
        splash->close();
    }
};

GLW_TEST_MAIN(TestSplash)
#include "test_splash.moc"
