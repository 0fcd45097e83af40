/*
 * Makes one TCP connection attempt on a worker thread and reports how it went through a single
 * done signal. The cancel signal is shared: connect_tcp is handed it, run() checks it before
 * sending and before emitting, and the destructor raises it.
 */
#include "diag/port_test.h"
#include "base/error.h"

#include <utility>

#include "net/net_error.h"

PortTest::PortTest(QString host, int port, double timeout_s, bool send_zero_byte, QObject* parent)
    : QThread(parent)
    , _host(std::move(host))
    , _port(port)
    , _timeout_s(timeout_s)
    , _send_zero_byte(send_zero_byte) {
    // Needs an object made with new, and an event loop in its owning thread to carry out the
    // deletion.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

PortTest::~PortTest() {
    cancel();
    // Qt aborts when a running QThread is destroyed, and run() still uses the members.
    wait();
}

void PortTest::cancel() {
    _cancel.signal();
}

void PortTest::run() {
    // Stays Failed unless a branch below changes it, so the generic handlers only fill in the
    // message.
    Outcome outcome = Outcome::Failed;
    QString message;
    try {
        sockets::Socket socket(sockets::connect_tcp(_host.toStdString(), _port, _timeout_s, &_cancel));
        if (socket.get() == sockets::INVALID_HANDLE || _cancel.signalled()) return;
        if (_send_zero_byte) {
            const char zero = 0;
            if (sockets::send_some(socket.get(), &zero, 1) != 1) throw last_socket_error();
        }
        outcome = Outcome::Open;
    } catch (const SocketError& e) {
        if (e.kind() == SocketErrorKind::ConnectionRefusedError)
            outcome = Outcome::Refused;
        else if (e.kind() == SocketErrorKind::TimeoutError)
            outcome = Outcome::TimedOut;
        else
            message = error_message(e);
    } catch (const std::exception& e) {
        message = error_message(e);
    }
    if (!_cancel.signalled()) emit done(outcome, message);
}
