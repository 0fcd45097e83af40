/*
 * Runs the program's body under a last-resort catch and turns an exception that escapes it into a
 * report. run_guarded picks the log path, calls the body and hands a caught failure to
 * report_crash, which writes the log, then shows the dialog, then prints the report. The log goes
 * first so that trouble in the dialog cannot cost it. A normal return passes the body's own status
 * through.
 */
#include "app/crash_handler.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include "base/error.h"
#include "base/platform.h"

QString crash_log_path() {
    return QDir(platform::home_path()).filePath("GLW_crash.log");
}

namespace {

void write_crash_log(const QString& path, const std::string& report) {
    // An exception from here would leave run_guarded's handler, and the dialog would never appear.
    try {
        std::ofstream out(path.toLocal8Bit().constData(), std::ios::trunc);
        out << report;
    } catch (...) {
    }
}

void show_fatal_dialog(int argc, char** argv, const QString& message, const QString& log_path) {
    try {
        std::unique_ptr<QApplication> own_app;
        static int dialog_argc;
        // A body's local application object is destroyed by unwinding before the handler runs, so
        // the dialog may need its own.
        if (!QApplication::instance()) {
            dialog_argc = argc;
            own_app = std::make_unique<QApplication>(dialog_argc, argv);
        }
        QMessageBox box(
            QMessageBox::Critical, QStringLiteral("Gloamwire — Fatal Error"),
            QStringLiteral("The application crashed:\n\n%1\n\nDetails saved to:\n%2").arg(message, log_path));
        // The error's text may hold anything, markup included.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    } catch (...) {
    }
}

int report_crash(int argc, char** argv, const QString& log_path, const std::string& report,
                 const std::string& message) {
    write_crash_log(log_path, report);
    show_fatal_dialog(argc, argv, QString::fromStdString(message), log_path);
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

} // namespace

int run_guarded(int argc, char** argv, const std::function<int(int, char**)>& body) {
    // Fixed before the body runs, so a body that changes the environment cannot move the log.
    const QString log_path = crash_log_path();
    try {
        return body(argc, argv);
    } catch (const std::exception& e) {
        return report_crash(argc, argv, log_path, error_report(e), e.what());
    } catch (...) {
        return report_crash(argc, argv, log_path, "unknown exception\n" + capture_stack_trace(),
                            "unknown exception");
    }
}
