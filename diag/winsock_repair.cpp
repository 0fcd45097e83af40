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

class ShellWinsock : public WinsockShell {
public:
    void launch_reset(QObject* context, std::function<void(long long code)> done) override {
        // The elevation prompt stays up as long as the user looks at it; the window goes on.
        auto code = std::make_shared<std::atomic<long long>>(0);
        QThread* thread = QThread::create([code] {
            // The shell may hand the verb to a COM extension; it asks for this initialisation.
            const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            const HINSTANCE result =
                ShellExecuteW(nullptr, L"runas", L"netsh", L"winsock reset", nullptr, SW_SHOWNORMAL);
            code->store(static_cast<long long>(reinterpret_cast<INT_PTR>(result)));
            if (SUCCEEDED(com)) CoUninitialize();
        });
        QObject::connect(thread, &QThread::finished, context,
                         [code, done = std::move(done)] { done(code->load()); });
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    }
    QString shutdown_program() const override { return QStringLiteral("shutdown"); }
};

} // namespace

std::shared_ptr<WinsockShell> make_winsock_shell() {
    return std::make_shared<ShellWinsock>();
}

#else

std::shared_ptr<WinsockShell> make_winsock_shell() {
    return nullptr;
}

#endif
