#include "support/test_env.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>

#include "net/socket_layer.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace glw::test {

namespace {
QString g_root;

// Runs as an exit handler. The empty check matters because QDir treats an empty path as the
// current directory.
void remove_root() {
    if (!g_root.isEmpty()) QDir(g_root).removeRecursively();
}
} // namespace

void isolate_environment() {
    QTemporaryDir root(QDir::tempPath() + "/glw-test-XXXXXX");
    if (!root.isValid()) {
        std::fprintf(stderr, "cannot make the test directory: %s\n", qPrintable(root.errorString()));
        std::abort();
    }
    root.setAutoRemove(false); // removed at exit, after the application object is gone
    g_root = root.path();
    std::atexit(remove_root);
    const auto make = [](const char* sub) {
        QDir(g_root).mkdir(sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return QDir(g_root).filePath(sub).toLocal8Bit();
    };
    const QByteArray home = make("home");
    qputenv("HOME", home);
#ifdef Q_OS_WIN
    // Windows reads neither HOME nor XDG: the home folder is the profile, and settings go to the
    // registry unless told otherwise. A test must touch neither of the user's.
    qputenv("USERPROFILE", home);
    const QByteArray config = make("config");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromLocal8Bit(config));
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QString::fromLocal8Bit(config));
    qputenv("APPDATA", config);
    qputenv("LOCALAPPDATA", make("local"));
    // The offscreen platform on Windows draws with FreeType from one folder of font files, Qt's
    // own lib/fonts unless told, which holds none: without this every text paints blank. The
    // system's fonts are what the windows platform shows a user.
    if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR")) {
        wchar_t windows[MAX_PATH];
        const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
        if (length > 0 && length < MAX_PATH)
            qputenv("QT_QPA_FONTDIR",
                    (QString::fromWCharArray(windows, int(length)) + "\\Fonts").toLocal8Bit());
    }
#endif
    qputenv("XDG_CONFIG_HOME", make("config"));
    qputenv("XDG_CACHE_HOME", make("cache"));
    qputenv("XDG_DATA_HOME", make("data"));
    qputenv("XDG_RUNTIME_DIR", make("runtime"));
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

int free_port() {
    // Below every system's ephemeral range (Linux from 32768, Windows from 49152), so no outgoing
    // connection is handed one of these while a test is about to listen on it; and each is
    // claimed by a lock file that every test process on this machine respects, whatever its
    // checkout or build. The claim lasts as long as the process; a crashed one's goes stale.
    constexpr int FIRST = 20000, COUNT = 12000;
    static std::vector<std::unique_ptr<QLockFile>> claims;
    static std::mt19937 pick(std::random_device{}());
    const QString dir = QDir::tempPath() + QStringLiteral("/gloamwire-test-ports");
    QDir().mkpath(dir);
    const int start = int(pick() % COUNT);
    for (int i = 0; i < COUNT; ++i) {
        const int port = FIRST + (start + i) % COUNT;
        auto claim = std::make_unique<QLockFile>(QStringLiteral("%1/%2.lock").arg(dir).arg(port));
        claim->setStaleLockTime(0);
        if (!claim->tryLock(0)) continue;
        try {
            sockets::close(sockets::listen_tcp("127.0.0.1", port, 1));
        } catch (const std::exception&) {
            continue; // taken by something that is not a test
        }
        claims.push_back(std::move(claim));
        return port;
    }
    return 0;
}

QString build_dir() {
    // The built-in path is used only when the variable is unset; one that is set but empty comes
    // back as an empty string.
    return qEnvironmentVariable("GLW_BUILD_DIR", QStringLiteral(GLW_DEFAULT_BUILD_DIR));
}
QString source_dir() {
    return qEnvironmentVariable("GLW_SOURCE_DIR", QStringLiteral(GLW_DEFAULT_SOURCE_DIR));
}

bool running_under_wine() {
#ifdef Q_OS_WIN
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the symbol
    // is the test.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

bool sound_server_available() {
    const QString server = qEnvironmentVariable("PULSE_SERVER");
    // Dropping the five characters of "unix:" leaves the socket path: "unix:/tmp/a/native" becomes
    // "/tmp/a/native". The file has to exist, so a variable left over from a stopped server does
    // not count.
    return server.startsWith("unix:") && QFileInfo::exists(server.mid(5));
}

} // namespace glw::test

#include <cmath>
#include <cstring>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

namespace glw::test {

namespace {
bool run_script(const QStringList& args) {
    QProcess script;
    script.start("bash", QStringList{source_dir() + "/scripts/sound-server.sh"} + args);
    // False covers a script that cannot start, takes over 20 seconds, crashes or exits nonzero.
    return script.waitForFinished(20000) && script.exitStatus() == QProcess::NormalExit &&
           script.exitCode() == 0;
}
} // namespace

SoundServer::~SoundServer() {
    stop();
}

bool SoundServer::start() {
    // A filled _dir is the sign of a running server, so a second start() keeps the first one.
    if (!_dir.isEmpty()) return true;
    QTemporaryDir dir(QDir::tempPath() + "/glw-sound-XXXXXX");
    if (!dir.isValid()) return false;
    dir.setAutoRemove(false); // stop() removes it, after the server is gone
    _dir = dir.path();
    if (!run_script({"start", _dir})) {
        QDir(_dir).removeRecursively();
        _dir.clear();
        return false;
    }
    // Set only once the script has succeeded; a failed start leaves both variables as they were.
    qputenv("PULSE_SERVER", ("unix:" + _dir + "/native").toLocal8Bit());
    qputenv("ALSA_CONFIG_PATH", (_dir + "/asound.conf").toLocal8Bit());
    return true;
}

void SoundServer::stop() {
    if (_dir.isEmpty()) return;
    // The capture lives in _dir and records from the server, so it has to end before either goes
    // away.
    stop_capture();
    run_script({"stop", _dir});
    QDir(_dir).removeRecursively();
    _dir.clear();
}

bool SoundServer::start_capture() {
    return start_capture(QStringLiteral("nullsink.monitor"));
}

bool SoundServer::start_capture(const QString& source) {
    // One capture at a time: a second request is refused until stop_capture() resets the process
    // id.
    if (_dir.isEmpty() || _capture_pid) return false;
    _capture_path = _dir + "/capture.raw";
    QStringList args{"-d", source, "--raw", "--format=float32le", "--rate=16000", "--channels=1"};
    QProcess proc;
    proc.setProgram("parec");
    proc.setArguments(args);
    proc.setStandardOutputFile(_capture_path);
    proc.setStandardErrorFile(QProcess::nullDevice());
    return proc.startDetached(&_capture_pid);
}

QByteArray SoundServer::stop_capture() {
    if (!_capture_pid) return {};
#ifdef Q_OS_UNIX
    // parec flushes what it holds on SIGINT; SIGTERM would leave an empty file.
    ::kill(static_cast<pid_t>(_capture_pid), SIGINT);
    // Signal 0 only asks whether the process still exists. Up to 50 waits of 100 ms give parec
    // about five seconds to finish the file before it is read.
    for (int i = 0; i < 50 && ::kill(static_cast<pid_t>(_capture_pid), 0) == 0; ++i)
        QThread::msleep(100);
#endif
    _capture_pid = 0;
    QFile file(_capture_path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::optional<QString> pactl(const QStringList& args) {
    QProcess proc;
    proc.start("pactl", args);
    // Failure gives nullopt, while a command that succeeds without printing gives an empty string;
    // callers test for a value, not for text.
    if (!proc.waitForFinished(10000) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(proc.readAllStandardOutput()).trimmed();
}

namespace {
// Asks the process to end, waits up to about 2.5 seconds (50 times 50 ms) and zeroes the caller's
// id, so a repeated call does nothing.
void end_process(qint64& pid) {
    if (!pid) return;
#ifdef Q_OS_UNIX
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 50 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i)
        QThread::msleep(50);
#endif
    pid = 0;
}
} // namespace

namespace {
// The loopback's own stream into the room, found by the module that owns it: the room's sink
// volume would raise the near talker too.
bool set_echo_gain(const QString& loopback_module, int gain_db) {
    const std::optional<QString> inputs = pactl({"list", "sink-inputs"});
    if (!inputs) return false;
    QString index;
    for (const QString& line : inputs->split('\n')) {
        const QString l = line.trimmed();
        if (l.startsWith("Sink Input #")) index = l.mid(12);
        if (l == QStringLiteral("Owner Module: %1").arg(loopback_module))
            return pactl({"set-sink-input-volume", index, QStringLiteral("%1dB").arg(gain_db)}).has_value();
    }
    return false;
}
} // namespace

SoundRoom::~SoundRoom() {
    stop();
}

bool SoundRoom::start(int echo_delay_ms, int echo_gain_db) {
    if (!sound_server_available()) return false;
    stop();
    _echo_delay_ms = echo_delay_ms;
    // Float samples, so a loud echo and a near talker add up without clipping. The loopback's
    // rate is fixed: by default it keeps resampling to hold its latency, and the echo's lag then
    // wanders by a sample or two in a few seconds, which no room's air does.
    for (const QStringList& args :
         {QStringList{"load-module", "module-null-sink", "sink_name=room", "rate=48000", "channels=1",
                      "format=float32le"},
          QStringList{"load-module", "module-loopback", "source=nullsink.monitor", "sink=room",
                      QStringLiteral("latency_msec=%1").arg(echo_delay_ms), "adjust_time=0"}}) {
        const std::optional<QString> module = pactl(args);
        if (!module) {
            stop();
            return false;
        }
        _modules.prepend(*module);
    }
    if (echo_gain_db != 0 && !set_echo_gain(_modules.front(), echo_gain_db)) {
        stop();
        return false;
    }
    return pactl({"set-default-source", "room.monitor"}).has_value();
}

void SoundRoom::stop() {
    stop_near();
    // The exchange empties the member while the loop walks the old list, so no index is unloaded
    // twice.
    for (const QString& module : std::exchange(_modules, {}))
        pactl({"unload-module", module});
    if (_echo_delay_ms) pactl({"set-default-source", "sine"});
    _echo_delay_ms = 0;
}

bool SoundRoom::play_near(const std::vector<float>& samples) {
    stop_near();
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's samples.
    _near_path =
        QDir::temp().filePath(QStringLiteral("glw-near-%1.raw").arg(QCoreApplication::applicationPid()));
    QFile file(_near_path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * sizeof(float)));
    file.close();
    QProcess proc;
    proc.setProgram("pacat");
    proc.setArguments({"--playback", "-d", "room", "--raw", "--format=float32le", "--rate=16000",
                       "--channels=1", "--latency-msec=20", _near_path});
    proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
    // Returns once the player is launched, not when it has finished; the file has to stay until
    // stop_near() removes it.
    return proc.startDetached(&_near_pid);
}

void SoundRoom::stop_near() {
    end_process(_near_pid);
    if (!_near_path.isEmpty()) QFile::remove(std::exchange(_near_path, {}));
}

const QStringList SERVER_DEVICES{"sine_source", "silent_source", "null_sink", "default"};
const QStringList SERVER_MICS{"sine_source", "silent_source", "default"};
const QStringList SERVER_SPEAKERS{"null_sink", "default"};

std::vector<float> float_samples(const QByteArray& bytes) {
    // The division rounds down: 10 bytes give 2 samples, and only 8 bytes are copied. Copying also
    // avoids reading floats from a buffer that may not be aligned for them.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

double dominant_frequency(const float* samples, std::size_t count, int sample_rate) {
    if (count < 2) return 0.0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < count; ++i)
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
    // A tone crosses zero twice per cycle, so 880 crossings in 16000 samples at 16000 Hz are 880 /
    // 2 / 1 s = 440 Hz. Noise around zero adds crossings and raises the result.
    return crossings / 2.0 / (double(count) / sample_rate);
}

double tone_power(const float* samples, std::size_t count, double hz, int sample_rate) {
    const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / sample_rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

double mean_abs(const float* samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += std::fabs(samples[i]);
    // Absolute values keep the halves of a wave from cancelling: 0.5 and -0.5 give 0.5, not 0. No
    // samples give 0 instead of a division by zero.
    return count ? sum / count : 0.0;
}

} // namespace glw::test
