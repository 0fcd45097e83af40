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

QString build_dir() {
    return qEnvironmentVariable("GLW_BUILD_DIR");
}
QString source_dir() {
    return qEnvironmentVariable("GLW_SOURCE_DIR");
}

bool sound_server_available() {
    const QString server = qEnvironmentVariable("PULSE_SERVER");
    return server.startsWith("unix:") && QFileInfo::exists(server.mid(5));
}

} // namespace glw::test

#include <cmath>
#include <csignal>
#include <cstring>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace glw::test {

namespace {
bool run_script(const QStringList& args) {
    QProcess script;
    script.start("bash", QStringList{source_dir() + "/scripts/sound-server.sh"} + args);
    return script.waitForFinished(20000) && script.exitStatus() == QProcess::NormalExit &&
           script.exitCode() == 0;
}
} // namespace

SoundServer::~SoundServer() {
    stop();
}

bool SoundServer::start() {
    if (!_dir.isEmpty()) return true;
    char tmpl[] = "/tmp/glw-sound-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    _dir = QString::fromLocal8Bit(tmpl);
    if (!run_script({"start", _dir})) {
        QDir(_dir).removeRecursively();
        _dir.clear();
        return false;
    }
    qputenv("PULSE_SERVER", ("unix:" + _dir + "/native").toLocal8Bit());
    qputenv("ALSA_CONFIG_PATH", (_dir + "/asound.conf").toLocal8Bit());
    return true;
}

void SoundServer::stop() {
    if (_dir.isEmpty()) return;
    stop_capture();
    run_script({"stop", _dir});
    QDir(_dir).removeRecursively();
    _dir.clear();
}

bool SoundServer::start_capture() {
    if (_dir.isEmpty() || _capture_pid) return false;
    _capture_path = _dir + "/capture.raw";
    QStringList args{"-d", "nullsink.monitor", "--raw", "--format=float32le", "--rate=16000", "--channels=1"};
    QProcess proc;
    proc.setProgram("parec");
    proc.setArguments(args);
    proc.setStandardOutputFile(_capture_path);
    proc.setStandardErrorFile(QProcess::nullDevice());
    return proc.startDetached(&_capture_pid);
}

QByteArray SoundServer::stop_capture() {
    if (!_capture_pid) return {};
    // parec flushes what it holds on SIGINT; SIGTERM would leave an empty file.
    ::kill(static_cast<pid_t>(_capture_pid), SIGINT);
    for (int i = 0; i < 50 && ::kill(static_cast<pid_t>(_capture_pid), 0) == 0; ++i)
        usleep(100000);
    _capture_pid = 0;
    QFile file(_capture_path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QStringList SERVER_DEVICES{"sine_source", "silent_source", "null_sink", "default"};

std::vector<float> float_samples(const QByteArray& bytes) {
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

double dominant_frequency(const float* samples, std::size_t count, int sample_rate) {
    if (count < 2) return 0.0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < count; ++i)
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
    return crossings / 2.0 / (double(count) / sample_rate);
}

double mean_abs(const float* samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += std::fabs(samples[i]);
    return count ? sum / count : 0.0;
}

} // namespace glw::test
