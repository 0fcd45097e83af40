#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>

#include "app/crash_handler.h"
#include "base/constants.h"
#include "media/hardware_manager.h"
#include "support/call_harness.h"
#include "support/test_env.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"

#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif

namespace {

// The text as a widget that takes '&' for a shortcut mark shows it ("&&" is one '&'), or
// nothing when it holds a lone '&', which would show as an underline instead.
std::optional<QString> shown_with_shortcuts(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) {
            shown += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
            shown += QLatin1Char('&');
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return shown;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void init() { QSettings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME).clear(); }

    void first_start_defaults() {
        // Keep the default port off 8765 only where it does not matter: this case is about
        // what an empty store gives.
        Gloamwire window;
        QCOMPARE(window.geometry(), QRect(100, 100, 1150, 780));
        QCOMPARE(window.local_nickname, QString("Anonymous"));
        QCOMPARE(window.server_port, 8765);
        QVERIFY(!GloamwireTestAccess::saved_camera(window) && !GloamwireTestAccess::saved_mic(window) &&
                !GloamwireTestAccess::saved_speaker(window));
        QCOMPARE(window.windowTitle(), QString("Gloamwire v1.0"));
        QCOMPARE(window.minimumSize(), QSize(900, 650));
        window.resize(300, 200);
        QVERIFY(window.width() >= 900 && window.height() >= 650);
    }

    void frame_has_four_tabs_status_and_menus() {
        QSettings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME)
            .setValue("server_port", glw::test::free_port());
        Gloamwire window;
        QCOMPARE(window.tabs->count(), 4);
        const QStringList labels{"📡  Connection", "🎥  Meeting Room", "💬  Chat", "🔧  Diagnostics"};
        for (int i = 0; i < 4; ++i)
            QCOMPARE(window.tabs->tabText(i), labels[i]);
        QCOMPARE(window.tabs->currentIndex(), 0);
        QVERIFY(window.status_label->text().startsWith("Status: "));
        QCOMPARE(window.status_label->font().pointSize(), 9);

        QStringList menus, entries;
        for (QAction* menu_action : window.menuBar()->actions()) {
            menus << menu_action->text();
            for (QAction* entry : menu_action->menu()->actions())
                entries << (entry->isSeparator() ? QString("-") : entry->text());
        }
        QCOMPARE(menus, QStringList({"&File", "&Help"}));
        QCOMPARE(entries, QStringList({"Test Camera / Mic / Speaker", "-", "Exit", "About Gloamwire"}));
    }

#ifdef Q_OS_WIN
    // The identity Windows groups the taskbar button by, set as the window is made.
    void app_user_model_id_is_set() {
        QSettings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME)
            .setValue("server_port", glw::test::free_port());
        Gloamwire window;
        PWSTR id = nullptr;
        const HRESULT hr = GetCurrentProcessExplicitAppUserModelID(&id);
        const QString got = SUCCEEDED(hr) && id ? QString::fromWCharArray(id) : QString();
        if (id) CoTaskMemFree(id);
        // Wine keeps no identity: its shell32 accepts the call and answers E_NOTIMPL here.
        if (glw::test::running_under_wine() && hr == E_NOTIMPL)
            QEXPECT_FAIL("", "Wine does not store the identity", Abort);
        QCOMPARE(got, QStringLiteral("Nethercourt.Gloamwire.1.0"));
    }
#endif

    // No title, button, tab or labelled field's label in the window is meant to have a
    // keyboard shortcut: every '&' in them is one to show.
    void texts_show_their_ampersands() {
        QSettings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME)
            .setValue("server_port", glw::test::free_port());
        Gloamwire window;
        QStringList texts;
        for (QGroupBox* box : window.findChildren<QGroupBox*>())
            texts << box->title();
        for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
            texts << button->text();
        for (int i = 0; i < window.tabs->count(); ++i)
            texts << window.tabs->tabText(i);
        for (QLabel* label : window.findChildren<QLabel*>())
            if (label->buddy()) texts << label->text();
        QVERIFY(texts.size() > 20);
        QStringList shown;
        for (const QString& text : texts) {
            const std::optional<QString> s = shown_with_shortcuts(text);
            QVERIFY2(s, qPrintable(QStringLiteral("a lone '&' in \"%1\"").arg(text)));
            shown << *s;
        }
        QVERIFY(shown.contains(QStringLiteral("Step 3 — Network Info & Subnet Check")));
    }

    // A screen reader names each field by itself, not by a guess from the text nearby.
    void fields_have_their_own_accessible_names() {
        QSettings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME)
            .setValue("server_port", glw::test::free_port());
        Gloamwire window;
        const QList<std::pair<QLineEdit*, QString>> expected{{window.peer_ip_input, "Peer IP"},
                                                             {window.peer_port_input, "Port"},
                                                             {window.port_input, "Listen Port"},
                                                             {window.nickname_input, "Nickname"},
                                                             {window.chat_input, "Message"}};
        for (const auto& [field, name] : expected)
            QCOMPARE(field->accessibleName(), name);
        QStringList names;
        for (QLineEdit* field : window.findChildren<QLineEdit*>()) {
            QVERIFY2(!field->accessibleName().isEmpty(), qPrintable(field->text()));
            QVERIFY2(!names.contains(field->accessibleName()), qPrintable(field->accessibleName()));
            names << field->accessibleName();
        }
    }

    // What the user types is shown as typed: markup in a nickname paints as its characters on
    // the status line.
    void status_line_is_never_markup() {
        auto w = glw::test::make_window(glw::test::free_port(), "Wendy");
        QVERIFY(w);
        glw::test::set_field(w->nickname_input, "<i>Al&ice</i>");
        QTest::mouseClick(glw::test::button_with_text(w.get(), "Set"), Qt::LeftButton);
        QCOMPARE(w->status_label->text(), QStringLiteral("Status: Nickname set to '<i>Al&ice</i>'"));
        // Taken as rich text, it would paint otherwise: the comparison can tell.
        QVERIFY(!glw::test::paints_like(w->status_label, Qt::RichText));
        QVERIFY(glw::test::paints_like(w->status_label, Qt::PlainText));
        w->close();
    }

    // The call's once-a-second readout repaints itself alone, and shows its whole text.
    void a_changing_readout_repaints_only_itself() {
        struct Paints : QObject {
            int count = 0;
            bool eventFilter(QObject*, QEvent* event) override {
                count += event->type() == QEvent::Paint;
                return false;
            }
        } tab_bar, readout;
        auto w = glw::test::make_window(glw::test::free_port(), "Rae");
        QVERIFY(w);
        Gloamwire& window = *w;
        window.tabs->tabBar()->installEventFilter(&tab_bar);
        window.delay_label->installEventFilter(&readout);
        window.tabs->setCurrentIndex(1);
        // Texts of different widths, each shown whole; a few first, while the new tab settles.
        const QStringList texts{"Delay: 5 ms", "Delay: 1234 ms", "Delay: —", "Delay: 80 ms"};
        int settled = 0;
        for (int i = 0; i < 20; ++i) {
            if (i == texts.size()) settled = tab_bar.count;
            const QString& text = texts[i % texts.size()];
            const int before = readout.count;
            window.delay_label->setText(text);
            QTRY_VERIFY(readout.count > before);
            QVERIFY2(window.delay_label->width() >= window.delay_label->fontMetrics().horizontalAdvance(text),
                     qPrintable(text));
        }
        // Each new text repainted the whole tab when the readout could change its size. The
        // window's own timers may repaint it once or twice besides, on a slow machine.
        QVERIFY2(tab_bar.count - settled <= 3, qPrintable(QString::number(tab_bar.count - settled)));
        window.close();
    }

    void close_stores_what_next_start_reads() {
        const int port = glw::test::free_port();
        QSettings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME)
            .setValue("server_port", port);
        QByteArray geometry;
        {
            Gloamwire window;
            window.setGeometry(140, 120, 1000, 700);
            window.local_nickname = "Ada & Co";
            geometry = window.saveGeometry();
            QVERIFY(window.close());
        }
        QSettings stored(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
        QCOMPARE(stored.value("nickname").toString(), QString("Ada & Co"));
        QCOMPARE(stored.value("server_port").toInt(), port);
        QCOMPARE(stored.value("geometry").toByteArray(), geometry);
        // Closed before detection ran: the placeholders are what is stored and restored.
        QCOMPARE(stored.value("selected_camera").toString(), QString("No Camera"));
        QCOMPARE(stored.value("selected_mic").toString(), QString("No Microphone"));
        QCOMPARE(stored.value("selected_speaker").toString(), QString("No Speaker"));

        Gloamwire again;
        QCOMPARE(again.local_nickname, QString("Ada & Co"));
        QCOMPARE(again.server_port, port);
        QCOMPARE(again.geometry().size(), QSize(1000, 700));
        QCOMPARE(GloamwireTestAccess::saved_camera(again).value_or(""), QString("No Camera"));
        QCOMPARE(GloamwireTestAccess::saved_mic(again).value_or(""), QString("No Microphone"));
        QCOMPARE(GloamwireTestAccess::saved_speaker(again).value_or(""), QString("No Speaker"));
    }

    void crash_during_startup_writes_log_and_exits_1_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("application object exists") << "with-app";
        QTest::newRow("no application object yet") << "before-app";
    }
    void crash_during_startup_writes_log_and_exits_1() {
        QFETCH(QString, mode);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString log_path = QDir(home.path()).filePath("GLW_crash.log");
        QFile stale(log_path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("an older crash that must be replaced\n");
        stale.close();

        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("USERPROFILE", QDir::toNativeSeparators(home.path()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(GLW_HELPER_CRASH_PROBE), {mode});
        QVERIFY2(probe.waitForFinished(30000), "the probe did not end: the dialog stayed open");
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 1);

        QString out = QString::fromUtf8(probe.readAllStandardOutput());
        out.replace("\r\n", "\n"); // Windows' text-mode stdout
        QVERIFY2(out.contains("DIALOG-TITLE:Gloamwire — Fatal Error\n"), qPrintable(out));
        QVERIFY2(
            out.contains("DIALOG-TEXT:The application crashed:\n\npage builder failed: no such widget\n\n"
                         "Details saved to:\n" +
                         log_path + "\nDIALOG-END"),
            qPrintable(out));

        QFile log(log_path);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QString report = QString::fromLocal8Bit(log.readAll());
        report.replace("\r\n", "\n"); // written in text mode
        QVERIFY2(report.startsWith("GlwError: page builder failed: no such widget\n"), qPrintable(report));
        QVERIFY2(!report.contains("older crash"), qPrintable(report));
#ifdef GLW_HAVE_LIBBACKTRACE
        // The trace names the function that threw, not only the handler that caught it.
        QVERIFY2(report.contains("throw_during_construction"), qPrintable(report));
#endif
        QVERIFY(QString::fromLocal8Bit(probe.readAllStandardError()).contains("page builder failed"));
    }
};

GLW_TEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
