#include <cstdio>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

#include "app/crash_handler.h"
#include "base/allocator.h"
#include "base/constants.h"
#include "base/log.h"
#include "media/camera_source.h"
#include "media/hardware_manager.h"
#include "net/socket_layer.h"
#include "ui/gloamwire.h"
#include "ui/splash.h"

namespace {

// Qt aborts when it finds no display; a machine without one still takes calls offscreen.
void fall_back_to_offscreen_without_display() {
#if defined(Q_OS_LINUX)
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::puts("No display found: starting on the offscreen platform.");
        std::fflush(stdout);
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif
}

// The command line: --help, --version, and a video file to offer as a camera. Qt's own
// arguments (-platform, -style, …) have been taken out by the application object already.
void parse_command_line(const QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("One-to-one video, voice and chat calls over a direct TCP connection."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption camera_file_option(
        QStringLiteral("camera-file"),
        QStringLiteral(
            "Offer the video <file> as one more camera, \"File: {name}\", played in a loop at its own "
            "frame rate (for trying the program without a camera). The environment variable "
            "GLW_CAMERA_FILE does the same; this option wins."),
        QStringLiteral("file"));
    parser.addOption(camera_file_option);
    parser.process(app); // --help, --version and a wrong option end the program here
    QString path = parser.value(camera_file_option);
    if (path.isEmpty()) path = qEnvironmentVariable("GLW_CAMERA_FILE");
    if (path.isEmpty()) return;
    if (const std::optional<QString> problem = camera_file_problem(path)) {
        log_line(QStringLiteral("✗ Camera file %1: %2").arg(path, *problem));
        return;
    }
    set_camera_file(QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString());
    log_line(QStringLiteral("Camera file: %1 is offered as \"%2\"").arg(path, file_camera_label()));
}

} // namespace

int main(int argc, char** argv) {
    limit_allocator_arenas();
    // The accept thread keeps a reserve of descriptors under the soft limit; the usual 1024
    // would leave a flood of connections little room before it.
    sockets::raise_descriptor_limit();
    return run_guarded(argc, argv, [](int app_argc, char** app_argv) {
        fall_back_to_offscreen_without_display();
        static int qt_argc;
        qt_argc = app_argc;
        QApplication app(qt_argc, app_argv);
        QApplication::setApplicationName(APP_NAME);
        QApplication::setOrganizationName(ORG_NAME);
        QApplication::setApplicationVersion(APP_VERSION);
        parse_command_line(app);
        std::unique_ptr<QSplashScreen> splash = create_splash();
        if (splash) play_splash_messages(*splash);
        Gloamwire window;
        window.show();
        if (splash) splash->finish(&window);
        // Kept, the splash would hold its picture for the life of the program.
        splash.reset();
        return QApplication::exec();
    });
}
