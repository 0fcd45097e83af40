/*
 * Hands the identity to Windows as UTF-16 text and ignores it on other systems.
 */
#include "app/platform.h"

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

} // namespace platform
