/*
 * Finds data files by name under one directory, looked up anew at each call rather than
 * remembered.
 */
#include "app/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString resource_dir() {
    // applicationDirPath() needs an application object; before one exists, only the working
    // directory counts.
    if (QCoreApplication::instance()) {
        const QDir installed(QCoreApplication::applicationDirPath() + "/../share/gloamwire");
        if (installed.exists()) return installed.absolutePath();
    }
    return QDir::current().absolutePath();
}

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
