#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

class QObject;

// The Windows pieces of the Winsock repair behind one interface, so the handler's steps run
// the same with a stand-in: the real one exists on Windows only.
class WinsockShell {
public:
    virtual ~WinsockShell() = default;
    // Asks the shell to start "netsh winsock reset" elevated and hands the shell's return value
    // to done, later, on context's thread (never after context is gone). Above 32 means the
    // start was requested; 32 or less that it failed or the user declined the elevation.
    virtual void launch_reset(QObject* context, std::function<void(long long code)> done) = 0;
    // The program that schedules the reboot, started with REBOOT_ARGUMENTS.
    virtual QString shutdown_program() const = 0;
};

// One list entry a program argument: never one string for a shell to split.
inline const QStringList REBOOT_ARGUMENTS = {QStringLiteral("/r"), QStringLiteral("/t"), QStringLiteral("10"),
                                             QStringLiteral("/c"),
                                             QStringLiteral("Rebooting to complete Winsock repair…")};

// ShellExecuteW's part of a launch: verb, file, parameters and show command in, the shell's
// return value out. Called on a thread of its own.
using ShellLaunch =
    std::function<long long(const QString& verb, const QString& file, const QString& parameters, int show)>;

// The shell of this platform: shell32 and "shutdown" on Windows, none elsewhere. A launch given
// here stands in for ShellExecuteW itself (tests: nothing is started, no prompt appears).
std::shared_ptr<WinsockShell> make_winsock_shell(ShellLaunch launch = {});
