#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace glw::test {

// Runs the event loop for ms milliseconds, so timers and queued signals go on meanwhile.
inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds; false when limit_ms passed first.
inline bool wait_until(const std::function<bool()>& done, qint64 limit_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= limit_ms) return false;
        spin(5);
    }
    return true;
}

} // namespace glw::test
