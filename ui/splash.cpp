/*
 * Composes the start-up picture, wraps it in a splash window and steps through messages on it.
 * splash_picture throws when it cannot produce an image, and create_splash turns that into a null
 * pointer, so its result must be tested before it is passed to play_splash_messages as a
 * reference. The messages are fixed texts shown at a set pace: nothing here does the work they
 * name.
 */
#include "ui/splash.h"

#include <cstdio>
#include <exception>

#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include "base/constants.h"
#include "base/error.h"
#include "ui/resources.h"

namespace {

constexpr int SPLASH_WIDTH = 800;
constexpr int SPLASH_HEIGHT = 600;
const QColor SPLASH_BACKGROUND(20, 20, 20);

// Drawn exactly, blanks included.
constexpr const char* FACE_ART[] = {
    "        ___________      ", "       /           \\    ", "      |  O       O  |   ",
    "      |      ^      |   ",  "      |   \\_____/   |   ", "       \\_         _/    ",
    "         |_______|      ",
};

QImage dark_picture() {
    QImage picture(SPLASH_WIDTH, SPLASH_HEIGHT, QImage::Format_RGB32);
    picture.fill(SPLASH_BACKGROUND);
    return picture;
}

QFont courier(int points, bool bold) {
    QFont font(QStringLiteral("Courier"), points);
    font.setBold(bold);
    // Where no Courier is installed, fall back to some fixed-pitch face rather than a proportional one.
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

} // namespace

QImage splash_picture() {
    const QString path = resource_path(QStringLiteral("splash.png"));
    const bool file_exists = QFileInfo::exists(path);
    QImage picture;
    if (file_exists) {
        picture.load(path);
        // An unreadable file is replaced by the dark picture, which has the full size and so skips
        // the scaling.
        if (picture.isNull()) picture = dark_picture();
        if (picture.size() != QSize(SPLASH_WIDTH, SPLASH_HEIGHT))
            picture =
                picture.scaled(SPLASH_WIDTH, SPLASH_HEIGHT, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } else {
        picture = dark_picture();
    }
    // Painting on an indexed or otherwise unpaintable format would fail quietly.
    picture = std::move(picture).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) throw GlwError("cannot prepare the splash picture");

    QPainter painter;
    // Begun by hand rather than in the constructor, so that a failure can be reported.
    if (!painter.begin(&picture)) throw GlwError("cannot paint on the splash picture");
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(QColor(255, 255, 255));
    // Read back from the picture, since scaling keeps its proportions: a 1600x900 file ends up
    // 800x450, and the lower text then starts at 370 instead of 520.
    const int width = picture.width();
    const int height = picture.height();

    painter.setFont(courier(38, true));
    painter.drawText(QRect(0, 40, width, 60), Qt::AlignCenter, APP_NAME);

    if (!file_exists) {
        painter.setFont(courier(14, false));
        // The count must match FACE_ART. Fixed positions will do here, because without a file the
        // picture is always 800x600; the baselines run from 260 to 416.
        for (int i = 0; i < 7; ++i)
            painter.drawText(QPoint(230, 260 + 26 * i), QString::fromLatin1(FACE_ART[i]));
    }

    painter.setFont(courier(14, true));
    painter.drawText(QRect(0, height - 80, width, 50), Qt::AlignCenter, ORG_NAME);
    // Ended before the return, so that no painter is still active on the image as it is handed
    // over.
    painter.end();
    return picture;
}

// QPixmap needs the GUI application object, so that has to exist first. A failure is only printed,
// and the program can go on without a splash.
std::unique_ptr<QSplashScreen> create_splash() {
    try {
        return std::make_unique<QSplashScreen>(QPixmap::fromImage(splash_picture()),
                                               Qt::WindowStaysOnTopHint);
    } catch (const std::exception& e) {
        std::printf("Splash error: %s\n", qUtf8Printable(error_message(e)));
    }
    // Reached only after a failure: the message gets out even where stdout is buffered.
    std::fflush(stdout);
    return nullptr;
}

// Shown in this order. The two library versions must be string literals supplied by the build, as
// QStringLiteral accepts nothing else.
QStringList splash_messages() {
    return {
        QStringLiteral("Initializing %1 v%2…").arg(APP_NAME, APP_VERSION),
        QStringLiteral("Detecting cameras and audio devices…"),
        QStringLiteral("Scanning network interfaces (LAN / ZeroTier / Tailscale)…"),
        // The versions the build was compiled against: OpenCV opens the cameras, PortAudio
        // carries the sound.
        QStringLiteral("Configuring media streaming engine (OpenCV %1 / PortAudio v%2)…")
            .arg(QStringLiteral(GLW_OPENCV_VERSION), QStringLiteral(GLW_PORTAUDIO_VERSION)),
        QStringLiteral("Starting TCP server listener…"),
        QStringLiteral("Configuring socket keepalive and buffer sizes…"),
        QStringLiteral("Preparing adaptive audio playback buffer (16 kHz)…"),
        QStringLiteral("Loading network diagnostics module…"),
        QStringLiteral("System ready — awaiting peer connection…"),
    };
}

// Blocks for about interval_ms per message, so nine messages at 200 ms take some 1.8 seconds.
// Events are handled meanwhile, so other slots can run before it returns. The splash is left
// showing for the caller to close.
void play_splash_messages(QSplashScreen& splash, int interval_ms) {
    splash.show();
    for (const QString& message : splash_messages()) {
        splash.showMessage(QStringLiteral("\n\n\n\n\n\n\n") + message, Qt::AlignBottom | Qt::AlignHCenter,
                           Qt::white);
        // Lets the new message be painted before the pause starts.
        QApplication::processEvents();
        // An event loop rather than a sleep: the splash repaints if it is uncovered meanwhile.
        QEventLoop pause;
        // The loop is also the timer's context object, so the timer cannot fire into a loop
        // already destroyed.
        QTimer::singleShot(interval_ms, &pause, &QEventLoop::quit);
        pause.exec();
    }
}
