#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/packet.h"

// How a connection or socket failure is reported. The reader shows name() in its
// "Connection lost: {kind}" text, so the names are part of what the user sees.
enum class SocketErrorKind {
    ConnectionError,
    ConnectionResetError,
    ConnectionAbortedError,
    TimeoutError,
    BrokenPipeError,
    ConnectionRefusedError,
    OSError,
    // The peer closed its end between two packets: a hang-up, not a failure.
    EndOfStream
};
// "ConnectionError", "ConnectionResetError", ..., "OSError": the enumerator's own name.
const char* name(SocketErrorKind kind);

// A failure at the connection or socket level; a refused connect is ConnectionRefusedError.
// code() is the system error number, 0 if none. A peer ends connections at will, so no trace.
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
// The end of the stream at a packet boundary.
SocketError end_of_stream_error();

// The peer broke the protocol (for instance an invalid packet type). Carries no trace: the
// peer decides how often it happens.
class ProtocolError : public GlwError {
public:
    explicit ProtocolError(const std::string& message);
};

// A header claimed more than max_payload(type); the connection cannot go on, since its
// payload is never read. The message is "packet too large ({TYPE}, {length} bytes)".
class PacketTooLarge : public ProtocolError {
public:
    PacketTooLarge(DataPacketType type, std::uint32_t length);
    DataPacketType type() const { return _type; }
    std::uint32_t length() const { return _length; }

private:
    DataPacketType _type;
    std::uint32_t _length;
};
