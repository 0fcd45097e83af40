/*
 * Turns socket failures and protocol breaches into exception objects and gives each failure kind
 * its text. The helper functions return the error by value and leave the throw to the caller. A
 * system error number goes through the socket layer twice, once for its kind and once for its
 * message.
 */
#include "net/net_error.h"

#include "net/socket_layer.h"

const char* name(SocketErrorKind kind) {
    switch (kind) {
    case SocketErrorKind::ConnectionError:
        return "ConnectionError";
    case SocketErrorKind::ConnectionResetError:
        return "ConnectionResetError";
    case SocketErrorKind::ConnectionAbortedError:
        return "ConnectionAbortedError";
    case SocketErrorKind::TimeoutError:
        return "TimeoutError";
    case SocketErrorKind::BrokenPipeError:
        return "BrokenPipeError";
    case SocketErrorKind::ConnectionRefusedError:
        return "ConnectionRefusedError";
    case SocketErrorKind::EndOfStream:
        return "EndOfStream";
    case SocketErrorKind::OSError:
        break;
    }
    // Reached for OSError and for a value outside the enumeration, so the result is never null.
    return "OSError";
}

SocketError::SocketError(SocketErrorKind kind, int code, const std::string& message)
    : GlwError(message, NoTrace{})
    , _kind(kind)
    , _code(code) {}

SocketError socket_error_from_code(int code) {
    return SocketError(sockets::error_kind(code), code, sockets::error_text(code));
}

// Call it before anything else on this thread that could replace the stored error number.
SocketError last_socket_error() {
    return socket_error_from_code(sockets::last_error());
}

SocketError connection_closed_error() {
    return SocketError(SocketErrorKind::ConnectionError, 0, "Connection closed by peer");
}

// Text and code match connection_closed_error(), so only the kind tells them apart.
SocketError end_of_stream_error() {
    return SocketError(SocketErrorKind::EndOfStream, 0, "Connection closed by peer");
}

ProtocolError::ProtocolError(const std::string& message)
    : GlwError(message, NoTrace{}) {}

PacketTooLarge::PacketTooLarge(DataPacketType type, std::uint32_t length)
    : ProtocolError("packet too large (" + std::string(name(type)) + ", " + std::to_string(length) +
                    " bytes)")
    , _type(type)
    , _length(length) {}
