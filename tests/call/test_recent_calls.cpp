// Answered calls, either way, leave their peer in the recent list: kept across a restart,
// offered by the Peer IP field and its menu, redialled by "Call again", and forgotten on request.
#include <QAbstractItemModel>
#include <QAction>
#include <QCompleter>
#include <QMenu>
#include <QToolButton>

#include "support/call_harness.h"
#include "support/test_main.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;
constexpr quint8 NICKNAME = 3;

QStringList offered_addresses(Gloamwire& w) {
    QStringList out;
    QAbstractItemModel* model = w.peer_ip_input->completer()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        out << model->index(row, 0).data().toString();
    return out;
}

QAction* menu_action(Gloamwire& w, const QString& name) {
    return w.recent_button->menu()->findChild<QAction*>(name);
}
} // namespace

class TestRecentCalls : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> w;
    int port = 0;

    QStringList labels() const {
        QStringList out;
        for (const RecentPeer& p : w->recent_peers)
            out << recent_peer_label(p);
        return out;
    }

    // Calls the listener from the window's fields and has it answer as `name`.
    std::unique_ptr<RawPeer> call_and_answer(RawListener& listener, const QByteArray& name) {
        set_field(w->peer_ip_input, "127.0.0.1");
        set_field(w->peer_port_input, QString::number(listener.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        auto callee = listener.accept(LIMIT);
        if (!callee || !callee->send_packet(NICKNAME, name)) return nullptr;
        if (!QTest::qWaitFor([&] { return w->peer_nickname == QString::fromUtf8(name); }, LIMIT))
            return nullptr;
        return callee;
    }

private slots:
    void init() {
        port = free_port();
        {
            QSettings s(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
            s.remove(SETTING_RECENT_PEERS);
        }
        w = make_window(port, "Rita");
        QVERIFY(w);
    }
    void cleanup() {
        if (w) w->close();
        w.reset();
    }

    void answered_calls_are_kept_offered_and_redialled() {
        QVERIFY(w->recent_peers.isEmpty());
        // Inbound: the caller's port is a temporary one, so it is offered on our own.
        {
            auto caller = answered_caller(*w, port, "Cal");
            QVERIFY(caller);
            QTRY_COMPARE_WITH_TIMEOUT(labels(), QStringList{QStringLiteral("Cal (127.0.0.1:%1)").arg(port)},
                                      LIMIT);
            QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        }
        // Outbound, answered: kept on the port dialled, newest first.
        RawListener listener;
        {
            auto callee = call_and_answer(listener, "Lis");
            QVERIFY(callee);
            QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        }
        const QStringList expected{QStringLiteral("Lis (127.0.0.1:%1)").arg(listener.port),
                                   QStringLiteral("Cal (127.0.0.1:%1)").arg(port)};
        QCOMPARE(labels(), expected);
        // A call that is never answered leaves nothing.
        RawListener silent;
        set_field(w->peer_port_input, QString::number(silent.port));
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        QVERIFY(silent.accept(LIMIT));
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        QCOMPARE(labels(), expected);

        // A restart: the list comes back from the settings and the field offers it.
        w->close();
        w = make_window(port, "Rita");
        QVERIFY(w);
        QCOMPARE(labels(), expected);
        QVERIFY(w->peer_ip_input->text().isEmpty());
        QCOMPARE(offered_addresses(*w), QStringList{"127.0.0.1"});
        QAction* again = menu_action(*w, "call_again");
        QVERIFY(again);
        QVERIFY2(again->text().endsWith(expected.first()), qPrintable(again->text()));

        // "Call again" dials the newest, on its port.
        again->trigger();
        QCOMPARE(w->peer_ip_input->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(w->peer_port_input->text(), QString::number(listener.port));
        auto callee = listener.accept(LIMIT);
        QVERIFY(callee);
        QVERIFY(callee->send_packet(NICKNAME, "Lisa"));
        QTRY_COMPARE_WITH_TIMEOUT(labels().value(0), QStringLiteral("Lisa (127.0.0.1:%1)").arg(listener.port),
                                  LIMIT);
        QCOMPARE(labels().size(), 2);
        QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
    }

    void a_peer_can_be_forgotten() {
        {
            auto caller = answered_caller(*w, port, "Cal");
            QVERIFY(caller);
            QTest::mouseClick(w->disconnect_button, Qt::LeftButton);
        }
        QCOMPARE(w->recent_peers.size(), 1);
        QMenu* forget = w->recent_button->menu()->findChild<QMenu*>("forget");
        QVERIFY(forget);
        QCOMPARE(forget->actions().size(), 1);
        forget->actions().first()->trigger();
        QVERIFY(w->recent_peers.isEmpty());
        QVERIFY(offered_addresses(*w).isEmpty());
        QVERIFY(!menu_action(*w, "call_again"));
        // Forgotten for good: the next start has none either.
        w->close();
        w = make_window(port, "Rita");
        QVERIFY(w);
        QVERIFY(w->recent_peers.isEmpty());
        w->call_again();
        QCOMPARE(w->status_label->text(), QStringLiteral("Status: No recent peer to call again"));
    }
};

GLW_TEST_MAIN(TestRecentCalls)
#include "test_recent_calls.moc"
