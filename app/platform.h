#pragma once

#include <QString>

// Thin layer over the few OS calls that exist on one platform only.
namespace platform {

// Windows groups taskbar buttons by this identity; elsewhere it does nothing. Failures are ignored.
void set_app_user_model_id(const QString& id);

} // namespace platform
