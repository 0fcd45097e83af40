#pragma once

#include <string>

#include "app/error.h"

// A failure at the connection or socket level. kind() names it the way the reader reports
// a lost connection: "ConnectionError", "ConnectionResetError", "ConnectionAbortedError",
// "TimeoutError", "BrokenPipeError" or "OSError". code() is the system error number, 0 if none.
class SocketError : public GlwError {
public:
    SocketError(std::string kind, int code, const std::string& message);
    const std::string& kind() const { return _kind; }
    int code() const { return _code; }

private:
    std::string _kind;
    int _code;
};

// The peer broke the protocol (for instance an invalid packet type).
class ProtocolError : public GlwError {
public:
    using GlwError::GlwError;
};
