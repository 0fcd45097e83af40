// Runs one ServerListener so a test can read everything it prints.
// Usage: net_server_probe PORT MODE
//   stop    - stop as soon as it listens
//   serve   - read one packet from each of two connections, print its payload, then stop
//   exhaust - once listening, use up descriptors until only two are left ("limited"), and hold
//             every connection handed over; "free" on standard input gives them all back
//             ("freed"); "stop" or the end of input stops (Linux only: it lowers the limit)
#include <algorithm>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include "base/log.h"
#if defined(Q_OS_LINUX)
#include <unistd.h>

#include "helpers/descriptor_squeeze.h"
#endif
#include "net/peer_socket.h"
#include "net/server_listener.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    const int port = QString(argv[1]).toInt();
    const QString mode = argv[2];
    ServerListener server(port);
    int handed = 0;
    std::vector<std::shared_ptr<PeerSocket>> held;
#if defined(Q_OS_LINUX)
    // Descriptors taken only so that none are left; the accept thread runs out after ROOM more.
    constexpr int ROOM = 2;
    glw::test::DescriptorSqueeze squeeze;
#endif
    const auto stop_and_wait = [&] {
        server.stop();
        log_line(QString("ended %1").arg(server.wait(5000)));
    };
    QObject::connect(&server, &ServerListener::listen_result, &app, [&](bool ok, const QString& error) {
        log_line(QString("listen_result %1 %2").arg(ok).arg(error));
        if (ok && mode == "stop") stop_and_wait();
#if defined(Q_OS_LINUX)
        if (ok && mode == "exhaust") {
            if (!squeeze.squeeze(ROOM)) {
                log_line("setrlimit failed");
                return;
            }
            log_line("limited");
        }
#endif
    });
    QObject::connect(&server, &ServerListener::new_connection, &app, [&](std::shared_ptr<PeerSocket> peer) {
        try {
            log_line("handed over " + QString::fromUtf8(peer->receive_data().second));
        } catch (const std::exception& e) {
            log_line(QString("read failed: ") + e.what());
        }
        if (mode == "exhaust") held.push_back(std::move(peer));
        if (++handed == 2 && mode == "serve") stop_and_wait();
    });
    QObject::connect(&server, &QThread::finished, &app, [&] {
        log_line("finished");
        app.quit();
    });
#if defined(Q_OS_LINUX)
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    input.setEnabled(mode == "exhaust");
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        const QList<QByteArray> commands =
            got > 0 ? QByteArray(buffer, qsizetype(got)).split('\n') : QList<QByteArray>{"stop"};
        for (const QByteArray& command : commands) {
            if (command.trimmed() == "free") {
                held.clear();
                squeeze.release();
                log_line("freed");
            } else if (command.trimmed() == "stop" && input.isEnabled()) {
                input.setEnabled(false);
                stop_and_wait();
            }
        }
    });
#endif
    server.start();
    return app.exec();
}
