#pragma once

#include <string>

#include "base/error.h"

// A failure at the connection or socket level. kind() names it the way the reader reports
// a lost connection: "ConnectionError", "ConnectionResetError", "ConnectionAbortedError",
// "TimeoutError", "BrokenPipeError" or "OSError"; a refused connect is "ConnectionRefusedError".
// code() is the system error number, 0 if none.
class SocketError : public GlwError {
public:
    SocketError(std::string kind, int code, const std::string& message);
    const std::string& kind() const { return _kind; }
    int code() const { return _code; }

private:
    std::string _kind;
    int _code;
};

// The failure for a system error number, with the system's own text as the message.
SocketError socket_error_from_code(int code);
// The failure for the calling thread's last socket error.
SocketError last_socket_error();
// The end of the stream where more data was expected.
SocketError connection_closed_error();

// The peer broke the protocol (for instance an invalid packet type).
class ProtocolError : public GlwError {
public:
    using GlwError::GlwError;
};
