// Loads the camera library as the program does and prints the outcome, one line: "loaded",
// or the error text. Links no camera library itself, so only the loader can find it.
#include <cstdio>
#include <exception>

#include <QCoreApplication>

#include "base/error.h"
#include "media/camera_module.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        camera_module();
        std::printf("loaded\n");
    } catch (const std::exception& e) {
        std::printf("%s\n", qUtf8Printable(error_message(e)));
    }
    return 0;
}
