/*
 * Names the program and its settings store, and sets the fallback server port.
 */
#pragma once

#include <QString>

inline const QString APP_NAME = QStringLiteral("Gloamwire");
inline const QString ORG_NAME = QStringLiteral("Nethercourt");
inline constexpr int DEFAULT_PORT = 8765;
inline const QString APP_VERSION = QStringLiteral("1.0");
