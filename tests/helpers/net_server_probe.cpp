// Runs one ServerListener so a test can read everything it prints.
// Usage: net_server_probe PORT MODE
//   stop  - stop as soon as it listens
//   serve - read one packet from each of two connections, print its payload, then stop
#include <QCoreApplication>

#include "base/log.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    const int port = QString(argv[1]).toInt();
    const QString mode = argv[2];
    ServerListener server(port);
    int handed = 0;
    const auto stop_and_wait = [&] {
        server.stop();
        log_line(QString("ended %1").arg(server.wait(5000)));
    };
    QObject::connect(&server, &ServerListener::listen_result, &app, [&](bool ok, const QString& error) {
        log_line(QString("listen_result %1 %2").arg(ok).arg(error));
        if (ok && mode == "stop") stop_and_wait();
    });
    QObject::connect(&server, &ServerListener::new_connection, &app, [&](std::shared_ptr<PeerSocket> peer) {
        try {
            log_line("handed over " + QString::fromUtf8(peer->receive_data().second));
        } catch (const std::exception& e) {
            log_line(QString("read failed: ") + e.what());
        }
        if (++handed == 2) stop_and_wait();
    });
    QObject::connect(&server, &QThread::finished, &app, [&] {
        log_line("finished");
        app.quit();
    });
    server.start();
    return app.exec();
}
