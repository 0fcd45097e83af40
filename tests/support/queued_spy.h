#pragma once

#include <type_traits>

#include <QList>
#include <QObject>
#include <QSignalSpy>
#include <QVariant>

namespace glw::test {

// A QSignalSpy for signals a worker thread emits. QSignalSpy records on the emitting thread,
// so a test reading it meanwhile races with the worker; this one records on the thread that
// made it, through a queued connection, and its records appear as that thread runs events
// (QTRY_*, wait()).
class QueuedSpy : public QObject, public QList<QList<QVariant>> {
    Q_OBJECT

public:
    template <typename Sender, typename... Args>
    QueuedSpy(const Sender* sender, void (Sender::*signal)(Args...)) {
        connect(
            sender, signal, this,
            [this](Args... args) {
                append(QList<QVariant>{QVariant::fromValue(std::decay_t<Args>(args))...});
                emit recorded();
            },
            Qt::QueuedConnection);
    }

    // Like QSignalSpy::wait: true once another record came in within ms.
    bool wait(int ms = 5000) {
        QSignalSpy next(this, &QueuedSpy::recorded);
        return next.wait(ms);
    }

signals:
    void recorded();
};

} // namespace glw::test
