#pragma once

#include <QString>

// Thin layer over the few OS calls that exist on one platform only.
namespace platform {

// Windows groups taskbar buttons by this identity; elsewhere it does nothing. Failures are ignored.
void set_app_user_model_id(const QString& id);

// The user's home folder, where the crash log goes. On Windows the profile folder that
// USERPROFILE names, as Qt itself falls back to: the one a process was started with, so a test
// can give its own; elsewhere QDir::homePath().
QString home_path();

} // namespace platform
