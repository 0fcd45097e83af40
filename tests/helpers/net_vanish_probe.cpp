// A peer that vanishes without a word while data are in flight, in a private network namespace:
// both ends of one connection over 127.0.0.1 live here, a sender writes small media packets, and
// then the loopback interface goes down. Prints the reader's report and how long it took:
//   "lost {reason} after {seconds} s", or "skip: {why}" where a namespace cannot be made.
// With the argument "sender-first" the reader starts only once a send has failed, so the send
// is the call that meets the connection's time-out. With "idle" nothing is sent at all: only
// keep-alive can find out, as in a call where neither side sends.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include "base/log.h"
#include "net/peer_socket.h"
#include "net/socket_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

// Brings the loopback interface up or down; "" on success, else what failed.
QString set_loopback(bool up) {
    const sockets::Socket s = sockets::create_udp();
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0)
        return QString("SIOCGIFFLAGS: ") + std::strerror(errno);
    if (up)
        request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
    else
        request.ifr_flags = short(request.ifr_flags & ~IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &request) != 0)
        return QString("SIOCSIFFLAGS: ") + std::strerror(errno);
    return {};
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists: threads made later share the namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        log_line(QString("skip: unshare: ") + std::strerror(errno));
        return 0;
    }
    if (const QString failure = set_loopback(true); !failure.isEmpty()) {
        log_line("skip: " + failure);
        return 0;
    }
    QCoreApplication app(argc, argv);

    const sockets::Socket listener(sockets::listen_tcp("127.0.0.1", 0, 1));
    auto sending = std::make_shared<PeerSocket>(
        sockets::connect_tcp("127.0.0.1", sockets::local_port(listener.get()), 5.0));
    auto far = std::make_shared<PeerSocket>(sockets::accept_connection(listener.get(), nullptr));

    // The far end reads while it can, so what was sent before is acknowledged.
    std::thread far_reader([far] {
        try {
            for (;;)
                far->receive_data();
        } catch (const std::exception&) {
        }
    });
    const bool sender_first = argc > 1 && QByteArray(argv[1]) == "sender-first";
    const bool idle = argc > 1 && QByteArray(argv[1]) == "idle";
    auto* reader = new SocketListener(sending);
    // A trickle well below what the send buffer holds: the sends themselves never block.
    std::atomic<bool> sending_on{!idle};
    std::thread sender([&] {
        const QByteArray payload(4000, 'm');
        while (sending_on) {
            try {
                sending->send_data(payload, DataPacketType::MEDIA);
            } catch (const std::exception&) {
                if (sender_first) QMetaObject::invokeMethod(&app, [reader] { reader->start(); });
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    Clock::time_point gone;
    QObject::connect(reader, &SocketListener::connection_lost, &app, [&](const QString& reason) {
        const double seconds = std::chrono::duration<double>(Clock::now() - gone).count();
        log_line(QString("lost %1 after %2 s").arg(reason).arg(seconds, 0, 'f', 1));
        app.quit();
    });
    if (!sender_first) reader->start();
    QTimer::singleShot(1000, &app, [&] {
        gone = Clock::now();
        const QString failure = set_loopback(false);
        if (!failure.isEmpty()) {
            log_line("skip: " + failure);
            app.quit();
        }
    });
    QTimer::singleShot(120000, &app, [&] {
        log_line("no loss reported");
        app.quit();
    });
    const int rc = app.exec();

    sending_on = false;
    sending->close();
    far->close();
    sender.join();
    far_reader.join();
    reader->wait();
    delete reader;
    return rc;
}
