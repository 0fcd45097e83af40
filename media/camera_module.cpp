#include "media/camera_module.h"

#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

#include "base/error.h"

namespace {

struct Loaded {
    CameraModule* module = nullptr;
    QString failure;
};

Loaded load_module() {
    const QString file = QStringLiteral(GLW_CAMERA_LIBRARY_FILE);
    const QDir bin(QCoreApplication::applicationDirPath());
    // Beside the program (the build tree), where the install puts it, and last by name alone,
    // which finds a copy the process has already loaded.
    const QStringList candidates{bin.filePath(file),
                                 bin.filePath(QStringLiteral(GLW_CAMERA_FROM_BIN "/") + file), file};
    Loaded loaded;
    QString file_failure;
    for (const QString& path : candidates) {
        // The bare name is for the loader's own search, not a file in the working directory.
        const bool bare = path == file;
        if (!bare && !QFileInfo::exists(path)) continue;
        QLibrary library(path);
        const auto entry = reinterpret_cast<CameraModuleEntry>(library.resolve(GLW_CAMERA_MODULE_ENTRY));
        if (entry) {
            loaded.module = entry();
            if (loaded.module) return loaded;
        }
        // A copy that is there but will not load says more than one that is missing.
        if (!bare && file_failure.isEmpty()) file_failure = library.errorString();
        if (bare) loaded.failure = library.errorString();
    }
    if (!file_failure.isEmpty()) loaded.failure = file_failure;
    if (loaded.failure.isEmpty()) loaded.failure = QStringLiteral("%1 not found").arg(file);
    return loaded;
}

} // namespace

CameraModule& camera_module() {
    static std::mutex lock;
    static Loaded loaded;
    static bool tried = false;
    std::lock_guard guard(lock);
    // The video library reads the variable as it loads; a value the user set stays in force.
    const bool quiet = !qEnvironmentVariableIsSet("OPENCV_LOG_LEVEL");
    if (quiet) qputenv("OPENCV_LOG_LEVEL", "SILENT");
    if (!tried) {
        tried = true;
        loaded = load_module();
    }
    if (!loaded.module)
        throw GlwError(QStringLiteral("Camera library unavailable: %1").arg(loaded.failure).toStdString());
    // Already loaded in a process that set the variable itself.
    if (quiet) loaded.module->silence_log();
    return *loaded.module;
}
