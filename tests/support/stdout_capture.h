#pragma once

#include <QString>

namespace glw::test {

// Sends this process's standard output into a file from construction on, so a test can read
// the program's log lines; what was caught is passed on to the real stdout at the end.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What has been printed so far; the capture goes on.
    QString text() const;
    bool has_line(const QString& line) const;
    // Ends the capture and returns everything it caught.
    QString take();

private:
    int _saved = -1;
    QString _path;
};

} // namespace glw::test
