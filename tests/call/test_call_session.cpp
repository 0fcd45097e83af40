// Two calls driven over loopback without a window: each side's state, what it signals and in
// which order, and that every way a call ends leaves both sides idle with nothing held.

#include <memory>
#include <optional>

#include <QMetaEnum>
#include <QSignalSpy>

#include "call/call_session.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/test_main.h"

namespace {

template <typename E> QString key(E value) {
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value)));
}

constexpr int LIMIT = 10000;

// One side of a call and what it signalled, in order.
struct Side {
    Side(const QString& nickname, CallSession::Timing timing)
        : session(
              64, [nickname] { return nickname; }, timing) {
        QObject::connect(&session, &CallSession::calling, [this] { events << "calling"; });
        QObject::connect(&session, &CallSession::started, [this] { events << "started"; });
        QObject::connect(&session, &CallSession::replaced, [this] { events << "replaced"; });
        QObject::connect(&session, &CallSession::ended, [this](CallSession::End end, const QString& reason) {
            events << "ended:" + key(end);
            loss = reason;
        });
        QObject::connect(
            &session, &CallSession::connect_failed,
            [this](const QString&, SocketErrorKind kind) { events << "failed:" + QString(name(kind)); });
        QObject::connect(&session, &CallSession::ring_started, [this] { events << "ring"; });
        QObject::connect(&session, &CallSession::ring_ended,
                         [this](CallSession::RingEnd end) { events << "ring_ended:" + key(end); });
        // A packet reaches the call only once it is answered; the reader counts it handled
        // after the signal returns.
        QObject::connect(&session, &CallSession::control_received,
                         [this](bool nickname, const QByteArray& data) {
                             packets << (nickname ? "name:" : "chat:") + QString::fromUtf8(data);
                         });
    }
    ~Side() {
        session.shut_down();
        session.close_lingering();
        session.wait_for_threads(QDeadlineTimer(5000));
    }
    bool idle() const {
        return session.state() == CallSession::State::Idle && !session.busy() && !session.socket() &&
               !session.reader() && !session.writer();
    }

    CallSession session;
    QStringList events;
    QStringList packets;
    QString loss;
};

// The callee's end of the wire: a real listener with its screening, feeding the session.
struct Listening {
    explicit Listening(CallSession& callee)
        : port(glw::test::free_port())
        , listener(new ServerListener(port)) {
        QObject::connect(listener, &ServerListener::new_connection, &callee, &CallSession::offer);
        listener->start();
    }
    ~Listening() {
        listener->stop();
        listener->wait(5000);
        delete listener;
    }
    int port;
    ServerListener* listener;
};

CallSession::Timing quick(int ring_ms = 30000, int answer_ms = 40000) {
    CallSession::Timing timing;
    timing.connect_timeout_s = 5.0;
    timing.ring_ms = ring_ms;
    timing.answer_ms = answer_ms;
    timing.linger_ms = 500;
    return timing;
}

} // namespace

class TestCallSession : public QObject {
    Q_OBJECT

private slots:
    // What the callee does with the ring, then who ends the call; both sides' signals follow.
    void ways_a_call_goes_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("ring_ms");
        QTest::addColumn<int>("answer_ms");
        QTest::addColumn<QStringList>("caller_events");
        QTest::addColumn<QStringList>("callee_events");

        const QStringList accepted = {"ring", "ring_ended:Accepted", "started"};
        QTest::newRow("accepted, caller hangs up")
            << "caller hangs up" << 30000 << 40000 << QStringList{"calling", "started"}
            << accepted + QStringList{"ended:PeerEnded"};
        QTest::newRow("accepted, callee hangs up")
            << "callee hangs up" << 30000 << 40000 << QStringList{"calling", "started", "ended:PeerEnded"}
            << accepted;
        QTest::newRow("declined") << "decline" << 30000 << 40000
                                  << QStringList{"calling", "ended:NotAnswered"}
                                  << QStringList{"ring", "ring_ended:Declined"};
        QTest::newRow("caller gives up while it rings")
            << "caller cancels" << 30000 << 40000 << QStringList{"calling"}
            << QStringList{"ring", "ring_ended:Missed"};
        QTest::newRow("ring runs out")
            << "wait" << 3000 << 40000 << QStringList{"calling", "ended:NotAnswered"}
            << QStringList{"ring", "ring_ended:Missed"};
        QTest::newRow("answer runs out")
            << "wait" << 30000 << 3000 << QStringList{"calling", "ended:NotAnswered"}
            << QStringList{"ring", "ring_ended:Missed"};
    }
    void ways_a_call_goes() {
        QFETCH(QString, action);
        QFETCH(int, ring_ms);
        QFETCH(int, answer_ms);
        QFETCH(QStringList, caller_events);
        QFETCH(QStringList, callee_events);

        Side caller("Ada", quick(30000, answer_ms));
        Side callee("Bea", quick(ring_ms, 40000));
        Listening line(callee.session);
        QTRY_VERIFY_WITH_TIMEOUT(line.listener->listening.load(), LIMIT);

        const QString address = QStringLiteral("127.0.0.1:%1").arg(line.port);
        caller.session.connect_to("127.0.0.1", line.port, address);
        QCOMPARE(caller.session.state(), CallSession::State::Connecting);
        QVERIFY(caller.session.busy());
        QTRY_COMPARE_WITH_TIMEOUT(caller.session.state(), CallSession::State::Calling, LIMIT);
        QCOMPARE(caller.session.peer(), address);
        QTRY_VERIFY_WITH_TIMEOUT(callee.session.ringing(), LIMIT);
        // Ringing is not the callee's call yet: its line stays idle.
        QCOMPARE(callee.session.state(), CallSession::State::Idle);
        // The caller's name, its first packet, names it while it rings.
        QTRY_COMPARE_WITH_TIMEOUT(callee.session.ringing_caller(), QStringLiteral("Ada (127.0.0.1)"), LIMIT);

        if (action == "caller hangs up" || action == "callee hangs up") {
            callee.session.answer(true);
            QCOMPARE(callee.session.state(), CallSession::State::Active);
            QVERIFY(!callee.session.ringing());
            // The callee's name is the answer.
            QTRY_COMPARE_WITH_TIMEOUT(caller.session.state(), CallSession::State::Active, LIMIT);
            // What the caller sent while it rang is handed over once answered, in order.
            QVERIFY(caller.session.writer()->post(DataPacketType::CHAT, "hello"));
            QTRY_COMPARE_WITH_TIMEOUT(callee.packets, (QStringList{"name:Ada", "chat:hello"}), LIMIT);
            QCOMPARE(caller.packets, QStringList{"name:Bea"});
            Side& ending = action == "caller hangs up" ? caller : callee;
            QCOMPARE(ending.session.hang_up(), CallSession::HangUp::Disconnected);
        } else if (action == "decline") {
            callee.session.answer(false);
        } else if (action == "caller cancels") {
            QCOMPARE(caller.session.hang_up(), CallSession::HangUp::Cancelled);
        }

        QTRY_COMPARE_WITH_TIMEOUT(caller.events, caller_events, LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(callee.events, callee_events, LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(caller.idle() && callee.idle(), LIMIT);
        // A call never answered hands nothing it sent to the other side.
        if (!callee_events.contains("started")) QVERIFY(callee.packets.isEmpty());
    }

    // Protection needs a key on both sides, and Opus or AES-GCM both sides' offers besides;
    // whatever is not shared leaves the call plain, its voice raw or its cipher ChaChaPoly,
    // on both sides alike.
    void what_two_sessions_negotiate_data() {
        QTest::addColumn<bool>("caller_key");
        QTest::addColumn<bool>("callee_key");
        QTest::addColumn<bool>("caller_opus");
        QTest::addColumn<bool>("callee_opus");
        QTest::addColumn<bool>("callee_aes_gcm");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("opus");
        QTest::addColumn<bool>("aes_gcm");
        const bool here = glw::noise::available(glw::noise::Cipher::AESGCM);
        QTest::newRow("both offer all") << true << true << true << true << true << true << true << here;
        QTest::newRow("callee without Opus")
            << true << true << true << false << true << true << false << here;
        QTest::newRow("caller without Opus")
            << true << true << false << true << true << true << false << here;
        QTest::newRow("callee without AES-GCM")
            << true << true << true << true << false << true << true << false;
        QTest::newRow("callee without a key")
            << true << false << true << true << true << false << false << false;
        QTest::newRow("caller without a key")
            << false << true << true << true << true << false << false << false;
    }
    void what_two_sessions_negotiate() {
        QFETCH(bool, caller_key);
        QFETCH(bool, callee_key);
        QFETCH(bool, caller_opus);
        QFETCH(bool, callee_opus);
        QFETCH(bool, callee_aes_gcm);
        QFETCH(bool, encrypted);
        QFETCH(bool, opus);
        QFETCH(bool, aes_gcm);
        const auto caller_pair = std::make_shared<const glw::noise::KeyPair>(glw::noise::KeyPair::generate());
        const auto callee_pair = std::make_shared<const glw::noise::KeyPair>(glw::noise::KeyPair::generate());
        Side caller("Ada", quick());
        Side callee("Bea", quick());
        if (caller_key) caller.session.protect_with(caller_pair, nullptr);
        if (callee_key) callee.session.protect_with(callee_pair, nullptr);
        caller.session.offer_opus(caller_opus);
        callee.session.offer_opus(callee_opus);
        callee.session.offer_aes_gcm(callee_aes_gcm);
        Listening line(callee.session);
        QTRY_VERIFY_WITH_TIMEOUT(line.listener->listening.load(), LIMIT);

        caller.session.connect_to("127.0.0.1", line.port, QStringLiteral("127.0.0.1:%1").arg(line.port));
        QTRY_VERIFY_WITH_TIMEOUT(callee.session.ringing(), LIMIT);
        // The ring is known to be protected or not before it is answered.
        QTRY_VERIFY_WITH_TIMEOUT(callee.session.ring_security().known, LIMIT);
        callee.session.answer(true);
        QTRY_COMPARE_WITH_TIMEOUT(caller.session.state(), CallSession::State::Active, LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(callee.packets, QStringList{"name:Ada"}, LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(caller.packets, QStringList{"name:Bea"}, LIMIT);

        for (Side* side : {&caller, &callee}) {
            const CallSession::Security& security = side->session.security();
            QVERIFY(security.known);
            QCOMPARE(security.encrypted, encrypted);
            QCOMPARE(security.opus, opus);
            QCOMPARE(side->session.peer_takes_opus(), opus);
            QCOMPARE(security.cipher, aes_gcm ? glw::noise::Cipher::AESGCM : glw::noise::Cipher::CHACHAPOLY);
        }
        if (!encrypted) return;
        // Each holds the other's own key, and both read the same fingerprint.
        const auto key_of = [](const glw::noise::KeyPair& pair) {
            return QByteArray(reinterpret_cast<const char*>(pair.public_key.data()),
                              qsizetype(pair.public_key.size()));
        };
        QCOMPARE(caller.session.security().peer_key, key_of(*callee_pair));
        QCOMPARE(callee.session.security().peer_key, key_of(*caller_pair));
        QVERIFY(!caller.session.security().fingerprint.isEmpty());
        QCOMPARE(caller.session.security().fingerprint, callee.session.security().fingerprint);
    }

    void refused_connect_leaves_the_line_idle() {
        Side caller("Ada", quick());
        const int port = glw::test::free_port();
        caller.session.connect_to("127.0.0.1", port, QStringLiteral("127.0.0.1:%1").arg(port));
        QTRY_COMPARE_WITH_TIMEOUT(caller.events, QStringList{"failed:ConnectionRefusedError"}, LIMIT);
        QVERIFY(caller.idle());
    }

    // A peer that resets mid-call is a loss with the system's reason, not a hang-up.
    void reset_mid_call_is_a_loss() {
        Side callee("Bea", quick());
        auto raw = glw::test::raw_and_peer();
        callee.session.offer(raw->peer, "Ada");
        QVERIFY(callee.session.ringing());
        callee.session.answer(true);
        QCOMPARE(callee.session.state(), CallSession::State::Active);
        glw::test::close_with_reset(raw->raw);
        raw->raw = sockets::INVALID_HANDLE;
        QTRY_COMPARE_WITH_TIMEOUT(
            callee.events, (QStringList{"ring", "ring_ended:Accepted", "started", "ended:Lost"}), LIMIT);
        QVERIFY(!callee.loss.isEmpty());
        QVERIFY(callee.idle());
    }

    // One caller rings, the next waits its turn and rings once the first is answered; a
    // declined caller must pause before it may ring again, so it cannot hold the one ring slot.
    void waiting_callers_ring_in_turn_and_declined_ones_back_off() {
        Side callee("Bea", quick());
        Side first("Ada", quick());
        Side second("Cy", quick());
        Listening line(callee.session);
        QTRY_VERIFY_WITH_TIMEOUT(line.listener->listening.load(), LIMIT);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(line.port);

        first.session.connect_to("127.0.0.1", line.port, address);
        QTRY_VERIFY_WITH_TIMEOUT(callee.session.ringing(), LIMIT);
        QSignalSpy waiting(&callee.session, &CallSession::waiting_changed);
        second.session.connect_to("127.0.0.1", line.port, address);
        // Named by the first packet that screening saw.
        QTRY_COMPARE_WITH_TIMEOUT(callee.session.waiting_callers(), QStringList{"Cy (127.0.0.1)"}, LIMIT);
        QCOMPARE(waiting.count(), 1);
        QCOMPARE(callee.events, QStringList{"ring"});

        callee.session.answer(true);
        QCOMPARE(callee.events, (QStringList{"ring", "ring_ended:Accepted", "started", "ring"}));
        QVERIFY(callee.session.waiting_callers().isEmpty());
        // Its name comes again through its own reader.
        QTRY_COMPARE_WITH_TIMEOUT(callee.session.ringing_caller(), QStringLiteral("Cy (127.0.0.1)"), LIMIT);
        QTRY_COMPARE_WITH_TIMEOUT(first.session.state(), CallSession::State::Active, LIMIT);

        callee.session.answer(false);
        QTRY_COMPARE_WITH_TIMEOUT(second.events, (QStringList{"calling", "ended:NotAnswered"}), LIMIT);
        // While the pause lasts, the next call from there is turned away unseen.
        second.events.clear();
        second.session.connect_to("127.0.0.1", line.port, address);
        QTRY_COMPARE_WITH_TIMEOUT(second.events, (QStringList{"calling", "ended:NotAnswered"}), LIMIT);
        QCOMPARE(callee.events,
                 (QStringList{"ring", "ring_ended:Accepted", "started", "ring", "ring_ended:Declined"}));
        QVERIFY(!callee.session.ringing());
        // The call in progress is left alone.
        QCOMPARE(callee.session.state(), CallSession::State::Active);
        QCOMPARE(first.session.state(), CallSession::State::Active);
    }

    // Accepting a caller in the middle of a call replaces that call.
    void accepted_caller_replaces_the_call() {
        Side callee("Bea", quick());
        auto one = glw::test::loopback_pair();
        auto two = glw::test::loopback_pair();
        callee.session.offer(one.a, "Ada");
        callee.session.answer(true);
        const std::shared_ptr<PeerSocket> first_call = callee.session.socket();
        QCOMPARE(first_call, one.a);
        callee.session.offer(two.a, "Cy");
        QVERIFY(callee.session.ringing());
        QCOMPARE(callee.session.state(), CallSession::State::Active);
        callee.session.answer(true);
        QCOMPARE(callee.session.socket(), two.a);
        QCOMPARE(callee.session.state(), CallSession::State::Active);
        QCOMPARE(callee.events, (QStringList{"ring", "ring_ended:Accepted", "started", "ring",
                                             "ring_ended:Accepted", "replaced", "started"}));
    }
};

GLW_TEST_MAIN(TestCallSession)
#include "test_call_session.moc"
