#pragma once

#include <string>

#include "base/error.h"

// How a connection or socket failure is reported. The reader shows name() in its
// "Connection lost: {kind}" text, so the names are part of what the user sees.
enum class SocketErrorKind {
    ConnectionError,
    ConnectionResetError,
    ConnectionAbortedError,
    TimeoutError,
    BrokenPipeError,
    ConnectionRefusedError,
    OSError
};
// "ConnectionError", "ConnectionResetError", ..., "OSError": the enumerator's own name.
const char* name(SocketErrorKind kind);

// A failure at the connection or socket level; a refused connect is ConnectionRefusedError.
// code() is the system error number, 0 if none.
class SocketError : public GlwError {
public:
    SocketError(SocketErrorKind kind, int code, const std::string& message);
    SocketErrorKind kind() const { return _kind; }
    int code() const { return _code; }

private:
    SocketErrorKind _kind;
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
