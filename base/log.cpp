#include "base/log.h"

#include <cstdio>

namespace {

void write_line(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    // One fwrite: stdio locks the stream per call, so the line stays in one piece.
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void log_line(const QString& line) {
    write_line(stdout, line);
}
void log_error_line(const QString& line) {
    write_line(stderr, line);
}
