#include <cstdio>
#include <memory>

#include <QApplication>

#include "app/crash_handler.h"
#include "app/gloamwire.h"
#include "app/splash.h"
#include "base/allocator.h"
#include "base/constants.h"
#include "net/socket_layer.h"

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
