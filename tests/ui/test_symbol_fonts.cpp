/*
 * Checks how symbols are measured against a font and what font is chosen from the result. The
 * first test feeds symbol_fits single symbols, an empty string and an overly wide text; the second
 * shows that font_for_symbols turns font merging off only when one of its symbols fails to fit.
 */
#include <QApplication>
#include <QFontMetricsF>
#include <QTest>

#include "support/test_main.h"
#include "ui/symbol_fonts.h"

using glw::font_for_symbols;
using glw::symbol_fits;

class TestSymbolFonts : public QObject {
    Q_OBJECT

private slots:
    void a_symbol_fits_when_drawn_near_a_letters_size_data() {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("fits");
        // Whether an emoji font is installed or not, each is either a glyph or a box.
        QTest::newRow("emoji") << QStringLiteral("📞") << true;
        QTest::newRow("emoji with a variation selector") << QStringLiteral("🎙️") << true;
        QTest::newRow("dingbat") << QStringLiteral("❌") << true;
        // U+E000 is the first private use code point, to which Unicode assigns no character.
        QTest::newRow("no font has it") << QString(QChar(0xE000)) << true;
        QTest::newRow("nothing") << QString() << true;
        // Stand-ins for what a broken engine measures: many letters' width.
        QTest::newRow("six letters wide") << QStringLiteral("MMMMMM") << false;
    }
    void a_symbol_fits_when_drawn_near_a_letters_size() {
        QFETCH(QString, symbol);
        QFETCH(bool, fits);
        QCOMPARE(symbol_fits(QApplication::font(), symbol), fits);
    }

    void the_font_keeps_to_its_own_glyphs_only_when_a_symbol_does_not_fit() {
        QFont font = QApplication::font();
        // Size and weight are set explicitly so that the checks below can tell whether they were
        // carried over.
        font.setPointSize(11);
        font.setBold(true);
        const QFont kept = font_for_symbols(font);
        QCOMPARE(kept, font);
        QVERIFY(!(kept.styleStrategy() & QFont::NoFontMerging));

        // One symbol that does not fit is enough, even beside one that does.
        const QFont own = font_for_symbols(font, {QStringLiteral("📞"), QStringLiteral("MMMMMM")});
        QVERIFY(own.styleStrategy() & QFont::NoFontMerging);
        QCOMPARE(own.family(), font.family());
        QCOMPARE(own.pointSize(), 11);
        QVERIFY(own.bold());
    }
};

GLW_TEST_MAIN(TestSymbolFonts)
#include "test_symbol_fonts.moc"
