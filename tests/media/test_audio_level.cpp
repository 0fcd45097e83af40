// The meter's scale, the volume's curve and the gain as the player applies it.
#include <cmath>
#include <limits>
#include <vector>

#include "media/audio_level.h"
#include "support/test_main.h"

// Checks the audio level helpers on plain numbers, without a device or a player. Qt Test runs each
// function ending in _data first and then calls its namesake once per row, so the two tables feed
// the scale and curve checks. The last test builds its own sine block and changes it in place, so
// its steps depend on their order.
class TestAudioLevel : public QObject {
    Q_OBJECT

private slots:
    void meter_scale_data() {
        QTest::addColumn<float>("rms");
        QTest::addColumn<float>("fraction");
        QTest::newRow("silence") << 0.0f << 0.0f;
        QTest::newRow("below the floor") << 1e-4f << 0.0f; // -80 dB
        QTest::newRow("at the floor") << 1e-3f << 0.0f;    // -60 dB
        // The scale is linear in decibels from -60 to 0: 20 * log10(0.0316228) is -30, halfway up,
        // so 0.5.
        QTest::newRow("-30 dB") << 0.0316228f << 0.5f;
        QTest::newRow("-6 dB") << 0.501187f << 0.9f;
        QTest::newRow("full scale") << 1.0f << 1.0f;
        QTest::newRow("over full scale") << 4.0f << 1.0f;
        QTest::newRow("negative") << -0.5f << 0.0f;
        // NaN fails every ordered comparison, so a plain range clamp could let it through to the
        // meter.
        QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 0.0f;
    }
    void meter_scale() {
        QFETCH(float, rms);
        QFETCH(float, fraction);
        // The tolerance covers the rounded decimal inputs in the table.
        QVERIFY2(std::abs(meter_fraction(rms) - fraction) < 1e-4f,
                 qPrintable(QString::number(meter_fraction(rms))));
    }

    void volume_curve_data() {
        QTest::addColumn<int>("percent");
        QTest::addColumn<float>("gain");
        QTest::newRow("mute") << 0 << 0.0f;
        // The curve is the square of the fraction: 0.5 * 0.5 = 0.25. Percentages outside 0 to 100
        // are clamped.
        QTest::newRow("half way") << 50 << 0.25f;
        QTest::newRow("full") << 100 << 1.0f;
        QTest::newRow("below") << -10 << 0.0f;
        QTest::newRow("above") << 150 << 1.0f;
    }
    void volume_curve() {
        QFETCH(int, percent);
        QFETCH(float, gain);
        QCOMPARE(volume_gain(percent), gain);
    }

    void rms_and_gain() {
        std::vector<float> block(960);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
        // A sine's RMS is its amplitude over the square root of two.
        QVERIFY(std::abs(block_rms(block.data(), block.size()) - 0.5f / std::sqrt(2.0f)) < 1e-3f);
        // An empty block has no mean to take; it must read as silence, not divide by zero.
        QCOMPARE(block_rms(block.data(), 0), 0.0f);
        const std::vector<float> original = block;
        apply_gain(block.data(), block.size(), 1.0f);
        // Exact equality: full volume must leave every sample untouched.
        QVERIFY(block == original);
        apply_gain(block.data(), block.size(), 0.25f);
        for (std::size_t i = 0; i < block.size(); ++i)
            QCOMPARE(block[i], original[i] * 0.25f);
        // What a peer could send must not make the meter's arithmetic fail.
        block[3] = std::numeric_limits<float>::infinity();
        // One infinite sample makes the sum of squares infinite, so the whole block must read as
        // 0.
        QCOMPARE(block_rms(block.data(), block.size()), 0.0f);
    }
};

GLW_TEST_MAIN(TestAudioLevel)
#include "test_audio_level.moc"
