#include "support/stdout_capture.h"

#include <cstdio>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h> // the C runtime's POSIX names: dup, dup2, open, close
#else
#include <unistd.h>
#endif

#include <QFile>
#include <QStringList>
#include <QTemporaryFile>

namespace glw::test {

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    QTemporaryFile file;
    file.setAutoRemove(false);
    if (!file.open()) return;
    _path = file.fileName();
    file.close();
    const int fd = ::open(_path.toLocal8Bit().constData(), O_WRONLY | O_TRUNC);
    if (fd < 0) return;
    _saved = ::dup(fileno(stdout));
    ::dup2(fd, fileno(stdout));
    ::close(fd);
}

StdoutCapture::~StdoutCapture() {
    take();
}

QString StdoutCapture::text() const {
    std::fflush(stdout);
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = file.readAll();
#ifdef _WIN32
    // stdout is in text mode there: every line the code wrote ends in \r\n.
    bytes.replace("\r\n", "\n");
#endif
    return QString::fromUtf8(bytes);
}

bool StdoutCapture::has_line(const QString& line) const {
    return text().split('\n').contains(line);
}

QString StdoutCapture::take() {
    if (_saved < 0) return {};
    const QString caught = text();
    ::dup2(_saved, fileno(stdout));
    ::close(_saved);
    _saved = -1;
    QFile::remove(_path);
    // Pass it on, so the test log still shows what the code printed.
    std::fputs(caught.toUtf8().constData(), stdout);
    std::fflush(stdout);
    return caught;
}

} // namespace glw::test
