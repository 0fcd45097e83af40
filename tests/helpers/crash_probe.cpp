// Runs a body that fails the way a broken start-up would, inside the program's crash handler.
//   crash_probe with-app      the failure comes after the application object exists
//   crash_probe before-app    the failure comes before any application object exists
// The fatal-error dialog is closed as soon as it shows; its title and text go to stdout.
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "app/crash_handler.h"
#include "base/error.h"

// Kept out of line, so the trace has a frame of its own to name.
#ifdef _MSC_VER
#define GLW_NOINLINE __declspec(noinline)
#else
#define GLW_NOINLINE __attribute__((noinline))
#endif

namespace {

[[noreturn]] GLW_NOINLINE void throw_during_construction() {
    throw GlwError("page builder failed: no such widget");
}

void close_dialog_when_shown() {
    auto* timer = new QTimer();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::printf("DIALOG-TITLE:%s\nDIALOG-TEXT:%s\nDIALOG-END\n",
                        box->windowTitle().toUtf8().constData(), box->text().toUtf8().constData());
            std::fflush(stdout);
            box->done(0);
        }
    });
    timer->start();
}

} // namespace

int main(int argc, char** argv) {
    const bool with_app = argc > 1 && std::strcmp(argv[1], "with-app") == 0;
    // Whichever application object shows the dialog, the closer starts inside its event loop.
    qAddPreRoutine([] { QTimer::singleShot(0, close_dialog_when_shown); });
    return run_guarded(argc, argv, [with_app](int app_argc, char** app_argv) -> int {
        static int qt_argc;
        qt_argc = app_argc;
        if (with_app) new QApplication(qt_argc, app_argv); // lives on for the dialog
        throw_during_construction();
    });
}
