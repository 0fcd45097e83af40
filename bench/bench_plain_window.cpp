// The idle baseline of the call-cost benchmark: a plain Qt window and nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1100, 760);
    window.show();
    return app.exec();
}
