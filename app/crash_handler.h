#pragma once

#include <functional>

#include <QString>

// Path of the crash log: GLW_crash.log in the home directory.
QString crash_log_path();

// Runs body; a failure escaping it is written to the crash log, shown in the fatal-error
// dialog, printed to standard error, and turns into exit status 1.
int run_guarded(int argc, char** argv, const std::function<int(int, char**)>& body);
