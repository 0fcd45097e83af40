// A caller that dies in the middle of a packet. Usage: net_cut_probe PORT
// Connects to 127.0.0.1:PORT and prints "port {local port}"; after a line on standard input
// it sends its nickname and the header and half the payload of a MEDIA packet, prints "cut",
// and waits to be killed.
#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

#include <QByteArray>
#include <QString>

#include "net/packet.h"
#include "net/socket_layer.h"
#include "support/net_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const sockets::Handle fd = sockets::connect_tcp("127.0.0.1", QString(argv[1]).toInt(), 5.0);
    std::printf("port %d\n", sockets::local_port(fd));
    std::fflush(stdout);
    std::string go;
    if (!std::getline(std::cin, go)) return 1;
    const QByteArray media = glw::test::packet_bytes(2, glw::test::pattern(200000, 7));
    glw::test::write_all(fd, glw::test::packet_bytes(3, "Cutter") + media.left(media.size() / 2));
    std::printf("cut\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
