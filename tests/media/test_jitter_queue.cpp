// The peer's audio chunks on their way into the player's queue: what each byte count becomes,
// and that a flood of refused chunks costs no more than the checks.
#include <memory>
#include <vector>

#include <QElapsedTimer>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "support/test_env.h"
#include "support/test_main.h"

using glw::test::float_samples;

Q_DECLARE_METATYPE(AudioFit)

class TestJitterQueue : public QObject {
    Q_OBJECT

private slots:
    // Byte count → the verdict, and for a block how many leading samples of the chunk it keeps
    // (the rest of its 960 are zero).
    void fit_audio_block_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<AudioFit>("fit");
        QTest::addColumn<int>("kept");
        QTest::newRow("empty") << 0 << AudioFit::Empty << 0;
        QTest::newRow("3 bytes: refused") << 3 << AudioFit::Refused << 0;
        QTest::newRow("3841 bytes: refused") << 3841 << AudioFit::Refused << 0;
        QTest::newRow("4 bytes: padded") << 4 << AudioFit::Block << 1;
        QTest::newRow("3840 bytes: exact") << 3840 << AudioFit::Block << 960;
        QTest::newRow("5000 bytes: cut") << 5000 << AudioFit::Block << 960;
    }
    void fit_audio_block() {
        QFETCH(int, bytes);
        QFETCH(AudioFit, fit);
        QFETCH(int, kept);
        std::vector<float> values(bytes / 4 + 1);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = 1.0f + float(i);
        const QByteArrayView chunk(reinterpret_cast<const char*>(values.data()), bytes);
        const FittedAudio fitted = ::fit_audio_block(chunk);
        QCOMPARE(fitted.fit, fit);
        if (fit != AudioFit::Block) {
            QVERIFY(fitted.block.isEmpty());
            return;
        }
        QCOMPARE(fitted.block.size(), CHUNK_BYTES);
        const std::vector<float> got = float_samples(fitted.block);
        for (int i = 0; i < FRAMES_PER_CHUNK; ++i)
            QCOMPARE(got[i], i < kept ? 1.0f + float(i) : 0.0f);
    }

    // One packet can carry 200,000 one-byte chunks; refusing them all must not stall the GUI
    // thread (each refusal used to cost a stack trace).
    void refused_flood_is_cheap() {
        HardwareManager hw(true);
        hw.selected_speaker = NO_SPEAKER;
        const std::unique_ptr<AudioPlayback> player(new AudioPlayback(&hw)); // never started
        const char byte = 'x';
        int accepted = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 200000; ++i)
            accepted += player->add_audio(QByteArrayView(&byte, 1));
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(accepted, 0);
        QCOMPARE(player->queued_blocks(), std::size_t(0));
        QVERIFY2(elapsed < 1000, qPrintable(QString("took %1 ms").arg(elapsed)));
    }
};

GLW_TEST_MAIN(TestJitterQueue)
#include "test_jitter_queue.moc"
