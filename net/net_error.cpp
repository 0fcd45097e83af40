#include "net/net_error.h"

#include <utility>

#include "net/socket_layer.h"

SocketError::SocketError(std::string kind, int code, const std::string& message)
    : GlwError(message)
    , _kind(std::move(kind))
    , _code(code) {}

SocketError socket_error_from_code(int code) {
    return SocketError(sockets::error_kind(code), code, sockets::error_text(code));
}

SocketError last_socket_error() {
    return socket_error_from_code(sockets::last_error());
}

SocketError connection_closed_error() {
    return SocketError("ConnectionError", 0, "Connection closed by peer");
}
