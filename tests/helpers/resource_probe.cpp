// Prints where this program finds its data files: the path of splash.png, one line.
#include <cstdio>

#include <QCoreApplication>

#include "ui/resources.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("%s\n", qUtf8Printable(resource_path("splash.png")));
    return 0;
}
