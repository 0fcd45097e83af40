#pragma once

// Helpers for driving windows over loopback: a raw peer that speaks the wire format by
// hand, stdout capture for the log lines, and window construction with its own settings.

#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryFile>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "base/constants.h"
#include "media/hardware_manager.h"
#include "net/packet.h"
#include "net/secure_channel.h"
#include "net/socket_layer.h"
#include "support/net_fixture.h"
#include "support/stdout_capture.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"

namespace glw::test {

// A blocking client socket on 127.0.0.1 that the test reads and writes by hand.
class RawPeer {
public:
    explicit RawPeer(int port) {
        try {
            fd = sockets::connect_tcp("127.0.0.1", port, 5.0);
        } catch (const std::exception&) {
            return;
        }
        connected = true;
        local_port = sockets::local_port(fd);
    }
    // Takes over a connection the test accepted itself (see RawListener).
    static std::unique_ptr<RawPeer> adopt(sockets::Handle accepted) {
        auto peer = std::unique_ptr<RawPeer>(new RawPeer());
        peer->fd = accepted;
        peer->connected = accepted != sockets::INVALID_HANDLE;
        return peer;
    }
    ~RawPeer() { close(); }
    void close() {
        sockets::close(fd);
        fd = sockets::INVALID_HANDLE;
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(local_port); }

    bool send_raw(const QByteArray& bytes) {
        return sockets::send_some(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    bool send_packet(quint8 type, const QByteArray& payload) { return send_raw(packet_bytes(type, payload)); }

    // Bytes readable right now, without waiting: -1 when the peer closed or failed.
    int pending() {
        if (!readable(0.0)) return 0;
        char c;
        const long long got = sockets::recv_some(fd, &c, 1, true);
        return got > 0 ? int(got) : -1;
    }

    // Reads one whole packet, keeping the GUI thread's events flowing while it waits.
    bool read_packet(quint8* type, QByteArray* payload, int limit_ms = 10000) {
        QByteArray header;
        if (!read_exactly(HEADER_SIZE, &header, limit_ms)) return false;
        const PacketHeader decoded = decode_header(header.constData());
        *type = decoded.type;
        return read_exactly(int(decoded.length), payload, limit_ms);
    }

    // Reads one whole packet and tells whether it is an offer of protection: a MEDIA packet
    // holding one "E" chunk, which is what our window sends first when it calls.
    bool read_offer(int limit_ms = 10000) {
        quint8 type = 0;
        QByteArray payload;
        return read_packet(&type, &payload, limit_ms) && type == quint8(DataPacketType::MEDIA) &&
               glw::secure::parse_offer_payload(payload).has_value();
    }

    // Whether the far end closed the connection, waiting with events flowing.
    bool closed_by_peer(int limit_ms = 10000) {
        QDeadlineTimer deadline(limit_ms);
        while (!deadline.hasExpired()) {
            if (readable(0.02)) {
                char buf[4096];
                const long long got = sockets::recv_some(fd, buf, sizeof buf);
                if (got <= 0) return true;
                continue; // drain what the far end sent before closing
            }
            QApplication::processEvents();
        }
        return false;
    }

    sockets::Handle fd = sockets::INVALID_HANDLE;
    bool connected = false;
    int local_port = 0;

private:
    RawPeer() = default;

    // Whether a read would not block, waiting at most `seconds`; 0 only looks (the socket layer
    // would read 0 as "wait for ever").
    bool readable(double seconds) {
        return sockets::wait_readable(fd, seconds > 0 ? seconds : 1e-9) == sockets::Wait::Ready;
    }

    bool read_exactly(int n, QByteArray* out, int limit_ms) {
        out->clear();
        QDeadlineTimer deadline(limit_ms);
        while (out->size() < n && !deadline.hasExpired()) {
            if (readable(0.02)) {
                char buf[4096];
                const long long got =
                    sockets::recv_some(fd, buf, size_t(std::min<qsizetype>(n - out->size(), sizeof buf)));
                if (got <= 0) return false;
                out->append(buf, qsizetype(got));
            } else {
                QApplication::processEvents();
            }
        }
        return out->size() == n;
    }
};

// A listening socket on 127.0.0.1 for a window to call: the test accepts by hand. A small
// receive buffer makes a peer that stops reading fill up soon.
class RawListener {
public:
    explicit RawListener(int receive_buffer = 0) {
        _socket = sockets::Socket(sockets::listen_tcp("127.0.0.1", 0, 4));
        // Accepted connections take the listener's buffer size, and the window's size of it.
        if (receive_buffer > 0)
            sockets::set_option(_socket.get(), sockets::Option::ReceiveBuffer, receive_buffer);
        port = sockets::local_port(_socket.get());
    }
    // The next connection, waiting with events flowing; nullptr on time-out.
    std::unique_ptr<RawPeer> accept(int limit_ms = 10000) {
        QDeadlineTimer deadline(limit_ms);
        while (!deadline.hasExpired()) {
            if (sockets::wait_readable(_socket.get(), 0.02) == sockets::Wait::Ready)
                return RawPeer::adopt(sockets::accept_connection(_socket.get(), nullptr));
            QApplication::processEvents();
        }
        return nullptr;
    }
    int port = 0;

private:
    sockets::Socket _socket;
};

// Two windows in one process share the settings file, so each reads what it needs at
// construction from values written just before.
inline std::unique_ptr<Gloamwire> make_window(int port, const QString& nickname) {
    {
        QSettings s(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
        s.setValue("server_port", port);
        s.setValue("nickname", nickname);
        s.sync();
    }
    auto w = std::make_unique<Gloamwire>();
    w->show();
    if (!QTest::qWaitFor([port] { return port_taken(port); }, 10000)) return nullptr;
    // Detection puts the listening text back on the status line; let it pass before a test
    // looks at the status.
    if (!QTest::qWaitFor([&] { return GloamwireTestAccess::devices_detected(*w); }, 10000)) return nullptr;
    return w;
}

// Selects these devices in the window's inventory, listing any it has not detected.
inline void choose_devices(Gloamwire& w, const QString& camera, const QString& mic, const QString& speaker) {
    HardwareManager& hw = *w.hw_manager;
    if (!hw.cameras.contains(camera)) hw.cameras.append(camera);
    if (!hw.mics.contains(mic)) hw.mics.append(mic);
    if (!hw.speakers.contains(speaker)) hw.speakers.append(speaker);
    hw.select_camera(camera);
    hw.select_mic(mic);
    hw.select_speaker(speaker);
}

inline QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// What the status line and the prompt add for a call that a peer built without protection makes.
inline QString plain_call_text() {
    return QStringLiteral("🔓  Not encrypted (the peer does not support it)");
}

inline QPushButton* prompt_button(Gloamwire& w, const QString& text) {
    if (!GloamwireTestAccess::incoming_prompt(w)) return nullptr;
    for (QAbstractButton* b : GloamwireTestAccess::incoming_prompt(w)->buttons())
        if (b->text() == text && b->isEnabled()) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

// A raw caller that sends its nickname, rings, and is accepted through the prompt, leaving
// the window in a call with it; nullptr if any step fails within limit_ms.
inline std::unique_ptr<RawPeer> answered_caller(Gloamwire& w, int port, const QByteArray& nickname,
                                                int limit_ms = 15000) {
    auto caller = std::make_unique<RawPeer>(port);
    if (!caller->connected || !caller->send_packet(3, nickname)) return nullptr;
    if (!QTest::qWaitFor([&] { return prompt_button(w, "Accept") != nullptr; }, limit_ms)) return nullptr;
    QTest::mouseClick(prompt_button(w, "Accept"), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return GloamwireTestAccess::current_peer_socket(w) != nullptr; }, limit_ms))
        return nullptr;
    return caller;
}

// A raw caller whose first packet is (type, payload), accepted at the window's prompt:
// nullptr unless the window then runs the call's media.
inline std::unique_ptr<RawPeer> accepted_raw_caller(Gloamwire& w, int port, quint8 type,
                                                    const QByteArray& payload) {
    auto peer = std::make_unique<RawPeer>(port);
    if (!peer->connected || !peer->send_packet(type, payload)) return nullptr;
    if (!QTest::qWaitFor([&] { return prompt_button(w, "Accept") != nullptr; }, 15000)) return nullptr;
    QTest::mouseClick(prompt_button(w, "Accept"), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return !w.media_streamer.isNull(); }, 15000)) return nullptr;
    return peer;
}

// A history line without the local time a message line begins with ("[14:03] "): tests of what
// a line says compare the rest; the stamp has tests of its own.
inline QString without_time_stamp(const QString& line) {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d\\] "));
    return QString(line).remove(stamp);
}

inline QStringList history_lines(Gloamwire& w) {
    QStringList lines = w.chat_history->toPlainText().split('\n');
    for (QString& line : lines)
        line = without_time_stamp(line);
    return lines;
}

// The status of an answered call without its running length, which ticks on as a test waits:
// "Status: ✅  Call active — {peer}".
inline QString untimed_status(const QString& status) {
    static const QRegularExpression length(QStringLiteral(" — (\\d+:)?\\d\\d:\\d\\d$"));
    if (!status.startsWith(QStringLiteral("Status: ✅  Call active — "))) return status;
    return QString(status).remove(length);
}

// A history line that ends a call answered a moment ago: "--- {event} — call lasted 00:0s ---".
inline bool ends_call(const QString& line, const QString& event) {
    const QRegularExpression ended(
        QStringLiteral("^--- %1 — call lasted 00:0\\d ---$").arg(QRegularExpression::escape(event)));
    return ended.match(line).hasMatch();
}

inline QColor last_line_colour(Gloamwire& w) {
    QTextCursor c(w.chat_history->document()->lastBlock());
    c.movePosition(QTextCursor::NextCharacter);
    return c.charFormat().foreground().color();
}

// Whether the label paints exactly what a label beside it, alike in all but taking its text
// in `format`, paints: how a test sees markup rendered, or not, from the pixels.
inline bool paints_like(QLabel* label, Qt::TextFormat format) {
    QLabel twin(label->parentWidget());
    twin.setTextFormat(format);
    twin.setText(label->text());
    twin.setFont(label->font());
    twin.setAlignment(label->alignment());
    twin.setWordWrap(label->wordWrap());
    twin.setMargin(label->margin());
    twin.setIndent(label->indent());
    twin.setStyleSheet(label->styleSheet());
    twin.setGeometry(label->geometry());
    return twin.grab().toImage() == label->grab().toImage();
}

inline void set_field(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
}

} // namespace glw::test
