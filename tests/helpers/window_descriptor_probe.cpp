// Runs one window whose process has almost no descriptors left, so a test can call it.
// Usage: window_descriptor_probe PORT
// Prints "limited" once the window listens and only ROOM descriptors are free, "ringing"
// when a call rings; "free" on standard input gives the descriptors back ("freed"), "stop" or
// the end of input closes the window.
#include <unistd.h>

#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include "base/log.h"
#include "helpers/descriptor_squeeze.h"
#include "support/call_harness.h"
#include "support/test_main.h"

int main(int argc, char** argv) {
    limit_allocator_arenas();
    glw::test::isolate_environment();
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    if (argc != 2) return 2;
    std::unique_ptr<Gloamwire> w = glw::test::make_window(QString(argv[1]).toInt(), "Limited");
    if (!w) return 3;

    // As few as the fault needed: a reader thread's event loop could not get its descriptor.
    constexpr int ROOM = 6;
    glw::test::DescriptorSqueeze squeeze;
    if (!squeeze.squeeze(ROOM)) return 4;
    log_line("limited");

    QTimer ring_watch;
    bool rang = false;
    QObject::connect(&ring_watch, &QTimer::timeout, &app, [&] {
        if (rang || !GloamwireTestAccess::incoming_prompt(*w)) return;
        rang = true;
        log_line("ringing");
    });
    ring_watch.start(20);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        const QList<QByteArray> commands =
            got > 0 ? QByteArray(buffer, qsizetype(got)).split('\n') : QList<QByteArray>{"stop"};
        for (const QByteArray& command : commands) {
            if (command.trimmed() == "free") {
                squeeze.release();
                log_line("freed");
            } else if (command.trimmed() == "stop") {
                input.setEnabled(false);
                w->close();
                app.quit();
            }
        }
    });
    const int rc = QApplication::exec();
    w.reset();
    log_line("finished");
    return rc;
}
