#pragma once

#include <QString>

// One diagnostic line on standard output (or standard error), written whole and flushed at once,
// so lines from different threads never mix.
void log_line(const QString& line);
void log_error_line(const QString& line);
