#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QThread>

#include "net/socket_layer.h"

class PeerSocket;
class ServerListener;

// Where any accept thread tells that it began or stopped listening. Whoever shows the server's
// state follows this one object instead of being told of every listener that gets started.
class ListenerEvents : public QObject {
    Q_OBJECT

signals:
    void listening_changed(ServerListener* listener, bool listening);
};
// The one instance; the accept threads emit through it from their own threads.
ListenerEvents& listener_events();

// The accept thread: listens on every IPv4 interface, screens each accepted connection for a
// whole first NICKNAME packet (many at once, each on its own clock) and hands those that pass,
// wrapped and configured, to the GUI thread.
class ServerListener : public QThread {
    Q_OBJECT

public:
    // A connection must deliver its whole first packet within this time from its arrival.
    static constexpr double SCREEN_WAIT_S = 2.0;
    // Screened at once at most; a further connection is closed on arrival.
    static constexpr int MAX_SCREENING = 32;
    // Pause after a failed accept: a lack of descriptors does not go away by retrying at once.
    static constexpr int ACCEPT_RETRY_MS = 100;
    // Accepts only while this many descriptors stay free: the rest of the program (a call's
    // threads, devices, files) needs them more than one more connection does, and a thread
    // that cannot get one ends the process.
    static constexpr int DESCRIPTOR_RESERVE = 64;

    explicit ServerListener(int port, QObject* parent = nullptr);
    ~ServerListener() override;
    // Returns at once; the accept thread wakes and ends without printing anything more.
    void stop();
    // Tests only, before start(): runs on the accept thread after each look at a connection
    // whose first packet is in only in part, with its peer and the bytes in so far.
    void set_on_partial(std::function<void(const QString& peer, int bytes)> hook) {
        _on_partial = std::move(hook);
    }

    const int port;
    std::atomic<bool> running{true};
    // Whether the listening socket is open and accepting; listening_changed follows it.
    std::atomic<bool> listening{false};

signals:
    // Only connections that passed the screening, their first packet still unread; nickname
    // is that packet's payload.
    void new_connection(std::shared_ptr<PeerSocket> peer_socket, QByteArray nickname);
    // Whether the listening socket could be set up; "" on success, else the failure's text.
    void listen_result(bool ok, const QString& error);
    // After listening became true, and after it became false again once the socket closed.
    void listening_changed(bool listening);

protected:
    void run() override;

private:
    sockets::WakeUp _wake;
    std::function<void(const QString&, int)> _on_partial;
};
