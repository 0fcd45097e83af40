#pragma once

#include <QIcon>
#include <QString>

// Directory of the data files: where the installed program keeps them (share/gloamwire beside
// its bin directory, or the bundle's Resources on macOS) when that exists, otherwise the
// current working directory.
QString resource_dir();
QString resource_path(const QString& name);
// The first of icon.ico and splash.png that exists, as an icon; a null icon when neither does.
QIcon load_app_icon();
