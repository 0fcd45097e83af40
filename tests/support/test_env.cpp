#include "support/test_env.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

namespace glw::test {

namespace {
std::string g_root;

void remove_root() {
    if (!g_root.empty()) QDir(QString::fromStdString(g_root)).removeRecursively();
}
} // namespace

void isolate_environment() {
    char tmpl[] = "/tmp/glw-test-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_root = tmpl;
    std::atexit(remove_root);
    const auto make = [](const char* sub) {
        const std::string path = g_root + "/" + sub;
        mkdir(path.c_str(), 0700);
        return path;
    };
    setenv("HOME", make("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", make("config").c_str(), 1);
    setenv("XDG_CACHE_HOME", make("cache").c_str(), 1);
    setenv("XDG_DATA_HOME", make("data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", make("runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("OPENCV_LOG_LEVEL", "SILENT", 0);
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

QString build_dir() { return qEnvironmentVariable("GLW_BUILD_DIR"); }
QString source_dir() { return qEnvironmentVariable("GLW_SOURCE_DIR"); }

bool sound_server_available() {
    const QString server = qEnvironmentVariable("PULSE_SERVER");
    return server.startsWith("unix:") && QFileInfo::exists(server.mid(5));
}

} // namespace glw::test
