// A deliberate data race, built only under ThreadSanitizer: it proves the suppressions leave
// our own frames visible. The accesses sit where most of ours do, with Qt's frames below
// them: in a QThread::run, and in a slot the event loop calls.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

int unguarded = 0; // written by both threads with nothing ordering them, on purpose

class Writer : public QThread {
protected:
    void run() override {
        for (int i = 0; i < 100000; ++i)
            unguarded = unguarded + 1;
    }
};

// Writes from the event loop rather than from main itself.
class Ticker : public QObject {
public:
    void tick() {
        for (int i = 0; i < 100000; ++i)
            unguarded = unguarded + 2;
    }
};

} // namespace

// "thread": QThread::run against main; "slot": QThread::run against a slot on the GUI thread.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool from_slot = argc > 1 && std::strcmp(argv[1], "slot") == 0;
    Writer writer;
    Ticker ticker;
    writer.start();
    if (from_slot) {
        QTimer::singleShot(0, &ticker, &Ticker::tick);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        app.exec();
    } else {
        for (int i = 0; i < 100000; ++i)
            unguarded = unguarded + 1;
    }
    writer.wait();
    std::printf("total %d\n", unguarded);
    return 0;
}
