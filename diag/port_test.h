#pragma once

#include <atomic>

#include <QString>
#include <QThread>

#include "net/socket_layer.h"

// One connection test off the GUI thread: connect within a time-out, send one zero byte if
// asked, close. Deletes itself when finished; an owner that goes first cancels and waits.
class PortTest : public QThread {
    Q_OBJECT

public:
    enum class Outcome { Open, Refused, TimedOut, Failed };
    Q_ENUM(Outcome)

    PortTest(QString host, int port, double timeout_s, bool send_zero_byte, QObject* parent = nullptr);
    ~PortTest() override;
    // Any thread; afterwards nothing more is emitted.
    void cancel();

signals:
    // message: the failure's text when Failed, else empty.
    void done(PortTest::Outcome outcome, const QString& message);

protected:
    void run() override;

private:
    const QString _host;
    const int _port;
    const double _timeout_s;
    const bool _send_zero_byte;
    sockets::WakeUp _cancel;
};
