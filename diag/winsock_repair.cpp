#include "diag/winsock_repair.h"

#ifdef _WIN32

#include <atomic>

#include <QObject>
#include <QThread>

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

namespace {

// Show command 1: a normal window, as the repair's prompt asks.
constexpr int SHOW_NORMAL = SW_SHOWNORMAL;

long long shell_execute(const QString& verb, const QString& file, const QString& parameters, int show) {
    // The shell may hand the verb to a COM extension; it asks for this initialisation.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE result = ShellExecuteW(nullptr, reinterpret_cast<LPCWSTR>(verb.utf16()),
                                           reinterpret_cast<LPCWSTR>(file.utf16()),
                                           reinterpret_cast<LPCWSTR>(parameters.utf16()), nullptr, show);
    if (SUCCEEDED(com)) CoUninitialize();
    return static_cast<long long>(reinterpret_cast<INT_PTR>(result));
}

class ShellWinsock : public WinsockShell {
public:
    explicit ShellWinsock(ShellLaunch launch)
        : _launch(launch ? std::move(launch) : ShellLaunch(shell_execute)) {}

    void launch_reset(QObject* context, std::function<void(long long code)> done) override {
        // The elevation prompt stays up as long as the user looks at it; the window goes on.
        auto code = std::make_shared<std::atomic<long long>>(0);
        QThread* thread = QThread::create([code, launch = _launch] {
            code->store(launch(QStringLiteral("runas"), QStringLiteral("netsh"),
                               QStringLiteral("winsock reset"), SHOW_NORMAL));
        });
        QObject::connect(thread, &QThread::finished, context,
                         [code, done = std::move(done)] { done(code->load()); });
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    }
    QString shutdown_program() const override { return QStringLiteral("shutdown"); }

private:
    ShellLaunch _launch;
};

} // namespace

std::shared_ptr<WinsockShell> make_winsock_shell(ShellLaunch launch) {
    return std::make_shared<ShellWinsock>(std::move(launch));
}

#else

std::shared_ptr<WinsockShell> make_winsock_shell(ShellLaunch) {
    return nullptr;
}

#endif
