#pragma once

// Helpers for driving windows over loopback: a raw peer that speaks the wire format by
// hand, stdout capture for the log lines, and window construction with its own settings.

#include <cstdio>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryFile>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "base/constants.h"
#include "app/gloamwire.h"
#include "support/stdout_capture.h"

namespace harness {

// A blocking client socket on 127.0.0.1 that the test reads and writes by hand.
class RawPeer {
public:
    explicit RawPeer(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
            local_port = ntohs(local.sin_port);
    }
    ~RawPeer() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(local_port); }

    bool send_raw(const QByteArray& bytes) {
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    bool send_packet(quint8 type, const QByteArray& payload) {
        QByteArray packet(1, char(type));
        const quint32 n = quint32(payload.size());
        packet.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
        return send_raw(packet + payload);
    }

    // Bytes readable right now, without waiting: -1 when the peer closed or failed.
    int pending() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return 0;
        char c;
        const ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return got > 0 ? int(got) : -1;
    }

    // Reads one whole packet, keeping the GUI thread's events flowing while it waits.
    bool read_packet(quint8* type, QByteArray* payload, int limit_ms = 10000) {
        QByteArray header;
        if (!read_exactly(5, &header, limit_ms)) return false;
        *type = quint8(header[0]);
        const quint32 n = (quint32(quint8(header[1])) << 24) | (quint32(quint8(header[2])) << 16) |
                          (quint32(quint8(header[3])) << 8) | quint32(quint8(header[4]));
        return read_exactly(int(n), payload, limit_ms);
    }

    // Whether the far end closed the connection, waiting with events flowing.
    bool closed_by_peer(int limit_ms = 10000) {
        QDeadlineTimer deadline(limit_ms);
        while (!deadline.hasExpired()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[4096];
                const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got <= 0) return true;
                continue; // drain what the far end sent before closing
            }
            QApplication::processEvents();
        }
        return false;
    }

    int fd = -1;
    bool connected = false;
    int local_port = 0;

private:
    bool read_exactly(int n, QByteArray* out, int limit_ms) {
        out->clear();
        QDeadlineTimer deadline(limit_ms);
        while (out->size() < n && !deadline.hasExpired()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[4096];
                const ssize_t got =
                    ::recv(fd, buf, size_t(std::min<qsizetype>(n - out->size(), sizeof buf)), 0);
                if (got <= 0) return false;
                out->append(buf, got);
            } else {
                QApplication::processEvents();
            }
        }
        return out->size() == n;
    }
};

using glw::test::StdoutCapture;

// Whether something listens on the port, found by trying to bind it ourselves: a connect
// would itself be an inbound call to screen.
inline bool port_taken(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(s);
    return taken;
}

// Two windows in one process share the settings file, so each reads what it needs at
// construction from values written just before.
inline std::unique_ptr<Gloamwire> make_window(int port, const QString& nickname) {
    {
        QSettings s(ORG_NAME, APP_NAME);
        s.setValue("server_port", port);
        s.setValue("nickname", nickname);
        s.sync();
    }
    auto w = std::make_unique<Gloamwire>();
    w->show();
    if (!QTest::qWaitFor([port] { return port_taken(port); }, 10000)) return nullptr;
    // Detection puts the listening text back on the status line; let it pass before a test
    // looks at the status.
    if (!QTest::qWaitFor([&] { return w->_devices_detected; }, 10000)) return nullptr;
    return w;
}

inline QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

inline QPushButton* prompt_button(Gloamwire& w, const QString& text) {
    if (!w._incoming_prompt) return nullptr;
    for (QAbstractButton* b : w._incoming_prompt->buttons())
        if (b->text() == text) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

inline QStringList history_lines(Gloamwire& w) {
    return w.chat_history->toPlainText().split('\n');
}

inline QColor last_line_colour(Gloamwire& w) {
    QTextCursor c(w.chat_history->document()->lastBlock());
    c.movePosition(QTextCursor::NextCharacter);
    return c.charFormat().foreground().color();
}

inline void set_field(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
}

} // namespace harness
