#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <QString>

// Base of the program's own failures. The stack trace is taken where the error is
// constructed, so a crash report shows the throw site rather than the catch site.
class GlwError : public std::runtime_error {
public:
    explicit GlwError(const std::string& message);
    const std::string& trace() const { return _trace; }

protected:
    // For failures a peer can cause at will: taking a trace costs far more than the failure.
    struct NoTrace {};
    GlwError(const std::string& message, NoTrace);

private:
    std::string _trace;
};

// The current call stack as "function (file:line)" lines, innermost first.
std::string capture_stack_trace(int skip = 0);

// Name of the dynamic type of an exception, demangled.
std::string exception_type_name(const std::exception& e);

// Type, message and stack trace of a failure as text.
std::string error_report(const std::exception& e);

// A failure's message as text for a status line or log line.
inline QString error_message(const std::exception& e) {
    return QString::fromUtf8(e.what());
}
