/*
 * Locates data files, looking in a folder relative to the program and then in the current
 * directory. The folder is worked out again on each call.
 */
#include "ui/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifndef GLW_DATA_FROM_BIN
#define GLW_DATA_FROM_BIN "../share/gloamwire"
#endif

QString resource_dir() {
    // applicationDirPath needs the application object; before there is one, the current directory
    // is used.
    if (QCoreApplication::instance()) {
#if defined(Q_OS_MACOS)
        const QDir installed(QCoreApplication::applicationDirPath() + "/../Resources");
#else
        // The install layout decides this path, so it comes from the build.
        const QDir installed(QCoreApplication::applicationDirPath() + "/" GLW_DATA_FROM_BIN);
#endif
        if (installed.exists()) return installed.absolutePath();
    }
    return QDir::current().absolutePath();
}

// The file itself may not exist: callers check.
QString resource_path(const QString& name) {
    return QDir(resource_dir()).filePath(name);
}

QIcon load_app_icon() {
    for (const char* name : {"icon.ico", "splash.png"}) {
        const QString path = resource_path(name);
        if (QFileInfo::exists(path)) return QIcon(path);
    }
    return QIcon();
}
