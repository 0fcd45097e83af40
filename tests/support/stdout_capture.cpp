#include "support/stdout_capture.h"

#include <cstdio>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <QFile>
#include <QStringList>
#include <QTemporaryFile>

namespace glw::test {

namespace {
// The C runtime's descriptors: POSIX calls, or their underscored twins on Windows.
constexpr int STDOUT_FD = 1;
#ifdef _WIN32
int open_truncated(const char* path) {
    return ::_open(path, _O_WRONLY | _O_TRUNC);
}
int dup_fd(int fd) {
    return ::_dup(fd);
}
int dup2_fd(int from, int to) {
    return ::_dup2(from, to);
}
int close_fd(int fd) {
    return ::_close(fd);
}
#else
int open_truncated(const char* path) {
    return ::open(path, O_WRONLY | O_TRUNC);
}
int dup_fd(int fd) {
    return ::dup(fd);
}
int dup2_fd(int from, int to) {
    return ::dup2(from, to);
}
int close_fd(int fd) {
    return ::close(fd);
}
#endif
} // namespace

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    QTemporaryFile file;
    file.setAutoRemove(false);
    if (!file.open()) return;
    _path = file.fileName();
    file.close();
    const int fd = open_truncated(_path.toLocal8Bit().constData());
    if (fd < 0) return;
    _saved = dup_fd(STDOUT_FD);
    dup2_fd(fd, STDOUT_FD);
    close_fd(fd);
}

StdoutCapture::~StdoutCapture() {
    take();
}

QString StdoutCapture::text() const {
    std::fflush(stdout);
    QFile file(_path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool StdoutCapture::has_line(const QString& line) const {
    return text().split('\n').contains(line);
}

QString StdoutCapture::take() {
    if (_saved < 0) return {};
    const QString caught = text();
    dup2_fd(_saved, STDOUT_FD);
    close_fd(_saved);
    _saved = -1;
    QFile::remove(_path);
    // Pass it on, so the test log still shows what the code printed.
    std::fputs(caught.toUtf8().constData(), stdout);
    std::fflush(stdout);
    return caught;
}

} // namespace glw::test
