/*
 * Hides the Windows-only calls and lookups behind functions that build on each platform.
 */
#include "base/platform.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif

namespace platform {

void set_app_user_model_id(const QString& id) {
#ifdef Q_OS_WIN
    SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(id.utf16()));
#else
    (void)id;
#endif
}

QString home_path() {
#ifdef Q_OS_WIN
    const QString profile = qEnvironmentVariable("USERPROFILE");
    // An unset profile, or one that is not a folder, falls through to Qt's answer.
    if (!profile.isEmpty() && QFileInfo(profile).isDir()) return QDir::fromNativeSeparators(profile);
#endif
    return QDir::homePath();
}

} // namespace platform
