#pragma once

#include <QIcon>
#include <QString>

// Directory of the data files: the installed share/gloamwire beside the program when present,
// otherwise the current working directory.
QString resource_dir();
QString resource_path(const QString& name);
// The first of icon.ico and splash.png that exists, as an icon; a null icon when neither does.
QIcon load_app_icon();
