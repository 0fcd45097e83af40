#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "support/call_harness.h"
#include "support/test_main.h"
#include "ui/gloamwire.h"

namespace {

QRgb colour_at(QWidget* widget, QPoint at) {
    return widget->grab().toImage().pixel(at);
}

const QRgb GREEN = qRgb(0x4C, 0xAF, 0x50);

// Offscreen, Qt puts no icons on dialog buttons; a desktop's platform theme does. This style
// asks for them as a desktop's does, so the theme is tried where it matters.
struct DesktopButtonStyle : QProxyStyle {
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// The horizontal middle of the light pixels (text) in a button as painted, -1 if none.
double text_middle(QPushButton* button) {
    const QImage shot = button->grab().toImage();
    int left = shot.width(), right = -1;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) > 200) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return right < 0 ? -1 : (left + right) / 2.0;
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

    std::unique_ptr<Gloamwire> window;

private slots:
    void initTestCase() {
        QApplication::setStyle(new DesktopButtonStyle(QStringLiteral("Fusion")));
        window = glw::test::make_window(glw::test::free_port(), "Theme");
        QVERIFY(window);
    }
    void cleanupTestCase() { window.reset(); }

    void selected_tab_carries_the_green_edge() {
        QTabBar* bar = window->tabs->tabBar();
        for (int selected : {0, 2}) {
            window->tabs->setCurrentIndex(selected);
            const QImage shot = bar->grab().toImage();
            for (int i = 0; i < bar->count(); ++i) {
                const QRect tab = bar->tabRect(i);
                const QPoint inside(tab.left() + 4, tab.top() + 4);
                const QPoint bottom_edge(tab.center().x(), tab.bottom());
                if (i == selected) {
                    QCOMPARE(shot.pixel(inside), qRgb(0x2d, 0x2d, 0x2d));
                    QCOMPARE(shot.pixel(bottom_edge), GREEN);
                    QCOMPARE(shot.pixel(bottom_edge - QPoint(0, 1)), GREEN);
                } else {
                    QCOMPARE(shot.pixel(inside), qRgb(0x3c, 0x3c, 0x3c));
                    QCOMPARE(shot.pixel(bottom_edge), qRgb(0x55, 0x55, 0x55));
                }
            }
        }
        window->tabs->setCurrentIndex(0);
    }

    // A symbol that a fallback font draws far too large pushes the label out of sight and
    // stretches its widget.
    void labels_with_symbols_fit_their_widgets() {
        window->tabs->setCurrentIndex(0);
        QTabBar* bar = window->tabs->tabBar();
        QVERIFY(bar->tabRect(bar->count() - 1).right() < bar->width());
        const QImage shot = bar->grab().toImage();
        for (int i = 0; i < bar->count(); ++i) {
            const QRect tab = bar->tabRect(i);
            int text = 0;
            for (int y = tab.top(); y <= tab.bottom(); ++y)
                for (int x = tab.left(); x <= tab.right(); ++x)
                    if (qGray(shot.pixel(x, y)) > 180) ++text;
            QVERIFY2(text > 20, qPrintable(bar->tabText(i)));
        }
        const int line = QFontMetrics(window->connect_button->font()).height();
        for (QPushButton* button : {window->connect_button, window->disconnect_button})
            QVERIFY2(button->height() <= 3 * line, qPrintable(button->text()));
        QVERIFY(text_middle(window->connect_button) > 0);
    }

    void buttons_fields_and_menu_bar_follow_the_theme() {
        // A button with no style of its own takes the window's.
        auto* button = new QPushButton("Probe", window->centralWidget());
        button->resize(120, 40);
        button->show();
        const QPoint fill(8, 20);
        QCOMPARE(colour_at(button, fill), GREEN);
        button->setDown(true);
        QCOMPARE(colour_at(button, fill), qRgb(0x38, 0x8e, 0x3c));
        button->setDown(false);
        button->setEnabled(false);
        QCOMPARE(colour_at(button, fill), qRgb(0x55, 0x55, 0x55));
        delete button;

        QLineEdit* field = window->chat_input;
        QCOMPARE(colour_at(field, QPoint(0, field->height() / 2)), qRgb(0x55, 0x55, 0x55));
        QCOMPARE(colour_at(field, QPoint(2, field->height() / 2)), qRgb(0x2d, 0x2d, 0x2d));
        QCOMPARE(colour_at(window->menuBar(), QPoint(window->menuBar()->width() - 3, 3)),
                 qRgb(0x2d, 0x2d, 0x2d));
        QCOMPARE(colour_at(window->centralWidget(), QPoint(1, 1)), qRgb(0x1e, 0x1e, 0x1e));
    }

    void combo_arrow_is_a_triangle() {
        // Drawn from borders alone, in the drop-down corner: it narrows row by row, where a wrong
        // rule leaves a bar.
        const QImage shot = window->camera_combo->grab().toImage();
        QList<int> widths;
        for (int y = 0; y < shot.height(); ++y) {
            int light = 0;
            for (int x = shot.width() - 16; x < shot.width() - 2; ++x)
                if (qGray(shot.pixel(x, y)) >= 150) ++light;
            if (light > 0) widths << light;
        }
        QVERIFY2(widths.size() >= 3, qPrintable(QString::number(widths.size())));
        QVERIFY2(widths.first() >= widths.last() + 4,
                 qPrintable(QString("%1 .. %2").arg(widths.first()).arg(widths.last())));
    }

    // Every Test button and device box shows its whole text in the theme's font, also a long
    // name that detection brings after the window is shown; the rows share one grid.
    void device_rows_fit_their_texts() {
        window->tabs->setCurrentIndex(1);
        const QString long_name = QStringLiteral("Monitor of Built-in Audio Analog Stereo (USB headset)");
        window->speaker_combo->addItem(long_name);
        // The layouts settle over a few passes of the event loop.
        QTRY_VERIFY(window->speaker_combo->width() >= window->speaker_combo->minimumSizeHint().width());
        auto* group = qobject_cast<QGroupBox*>(window->speaker_combo->parentWidget());
        QVERIFY(group);
        QCOMPARE(group->title(), QString("Devices"));
        const QList<QPushButton*> buttons = group->findChildren<QPushButton*>();
        const QList<QComboBox*> combos = group->findChildren<QComboBox*>();
        QCOMPARE(buttons.size(), 3);
        QCOMPARE(combos.size(), 3);
        for (QPushButton* b : buttons) {
            QStyleOptionButton opt;
            opt.initFrom(b);
            opt.text = b->text();
            const int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
            const int needed = b->fontMetrics().horizontalAdvance(b->text());
            QVERIFY2(room >= needed, qPrintable(QString("%1: %2 < %3").arg(b->text()).arg(room).arg(needed)));
            QCOMPARE(b->x(), buttons[0]->x());
        }
        for (QComboBox* c : combos) {
            QStyleOptionComboBox opt;
            opt.initFrom(c);
            opt.subControls = QStyle::SC_All;
            const int room = c->style()
                                 ->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c)
                                 .width();
            for (int i = 0; i < c->count(); ++i) {
                const int needed = c->fontMetrics().horizontalAdvance(c->itemText(i));
                QVERIFY2(room >= needed,
                         qPrintable(QString("%1: %2 < %3").arg(c->itemText(i)).arg(room).arg(needed)));
            }
            QCOMPARE(c->x(), combos[0]->x());
        }
        window->speaker_combo->removeItem(window->speaker_combo->count() - 1);
        window->tabs->setCurrentIndex(0);
    }

    // Mute and Stop Video keep their place and width whichever text they show, so the
    // buttons beside them never move under the pointer.
    void toggles_keep_their_width() {
        window->tabs->setCurrentIndex(1);
        for (QPushButton* toggle : {window->mic_toggle, window->cam_toggle}) {
            QTRY_VERIFY(toggle->isVisible());
            const int width = toggle->width();
            const int record_x = window->record_button->x();
            toggle->click();
            QTRY_COMPARE(toggle->text() != QString(), true);
            // The layout acts on the new text through posted requests; let every one of them run.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCOMPARE(toggle->width(), width);
            QCOMPARE(window->record_button->x(), record_x);
            toggle->click();
        }
    }

    void about_box_names_program_features_and_default_port() {
        // Another port is in use; the box still names the default one.
        QString title, text;
        QWidget* parent = nullptr;
        bool buttons_plain = true;
        double text_off_centre = 0;
        auto* watcher = new QTimer(this);
        connect(watcher, &QTimer::timeout, this, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                parent = box->parentWidget();
                // No icon crowds the button's text, nor leaves a gap beside it.
                for (QAbstractButton* b : box->buttons()) {
                    buttons_plain = buttons_plain && b->icon().isNull();
                    if (auto* push = qobject_cast<QPushButton*>(b))
                        text_off_centre =
                            std::max(text_off_centre, std::abs(text_middle(push) - push->width() / 2.0));
                }
                box->accept();
            }
        });
        watcher->start(20);
        window->show_about();
        delete watcher;

        QCOMPARE(title, QString("About Gloamwire"));
        QCOMPARE(parent, window.get());
        QVERIFY(buttons_plain);
        QVERIFY2(text_off_centre <= 2, qPrintable(QString::number(text_off_centre)));
        QCOMPARE(text, QString("Gloamwire  v1.0\n\n\n\nPeer-to-peer video & audio calling\n"
                               "Designed for ZeroTier and Tailscale VPN networks\n\nFeatures:\n"
                               "  • Direct P2P video & voice — no relay, no cloud\n  • Text chat\n"
                               "  • Session recording (AVI + WAV, optional ffmpeg merge)\n"
                               "  • Network diagnostics with Winsock repair\n\nDefault port: 8765"));
        QVERIFY(window->server_port != 8765);
    }
};

GLW_TEST_MAIN(TestTheme)
#include "test_theme.moc"
