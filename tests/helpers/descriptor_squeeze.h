#pragma once

// Leaves a process only a few free descriptors, for the helpers that show how it copes
// (Linux only: it reads /proc and lowers RLIMIT_NOFILE).
#include <algorithm>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QString>

namespace glw::test {

class DescriptorSqueeze {
public:
    // Lowers the soft limit to just above the highest descriptor open now and fills the gaps
    // below it, so exactly `room` more can be opened; false when the limit could not be set.
    bool squeeze(int room) {
        ::getrlimit(RLIMIT_NOFILE, &_original);
        rlimit low = _original;
        low.rlim_cur = rlim_t(highest_open() + 1 + room);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
            _filler.push_back(fd);
        for (int i = 0; i < room && !_filler.empty(); ++i) {
            ::close(_filler.back());
            _filler.pop_back();
        }
        return true;
    }
    // The limit as it was, and every descriptor taken to fill it.
    void release() {
        ::setrlimit(RLIMIT_NOFILE, &_original);
        for (const int fd : _filler)
            ::close(fd);
        _filler.clear();
    }

private:
    static int highest_open() {
        int highest = 2;
        for (const QString& entry : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System))
            highest = std::max(highest, entry.toInt());
        return highest;
    }

    rlimit _original{};
    std::vector<int> _filler;
};

} // namespace glw::test
