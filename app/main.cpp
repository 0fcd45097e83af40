#include <QApplication>

#include "app/constants.h"
#include "app/crash_handler.h"
#include "app/gloamwire.h"

int main(int argc, char** argv) {
    return run_guarded(argc, argv, [](int app_argc, char** app_argv) {
        static int qt_argc;
        qt_argc = app_argc;
        QApplication app(qt_argc, app_argv);
        QApplication::setApplicationName(APP_NAME);
        QApplication::setOrganizationName(ORG_NAME);
        Gloamwire window;
        window.show();
        return QApplication::exec();
    });
}
