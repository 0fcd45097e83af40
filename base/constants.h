/*
 * Shared identity strings and the default port, inline so that every including file uses one
 * object.
 */
#pragma once

#include <QString>

#include "base/version.h"

inline const QString APP_NAME = QStringLiteral("Gloamwire");
inline const QString ORG_NAME = QStringLiteral("Nethercourt");
inline constexpr int DEFAULT_PORT = 8765;
inline const QString APP_VERSION = QStringLiteral(GLW_VERSION);
