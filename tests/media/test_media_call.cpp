// A real call between two windows over loopback, with file-fed cameras and the private sound
// server: each side sees the other's camera, and the caller's tone reaches the callee's speaker.
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>

#include <cmath>
#include <thread>
#include <vector>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "media/ring_tone.h"
#include "support/call_harness.h"
#include "support/media_fixture.h"
#include "support/test_main.h"
#include "support/window_access.h"
#include "ui/level_meter.h"
#include "ui/video_widget.h"

using namespace glw::test;

namespace {
constexpr int LIMIT = 15000;

bool reddish(const QColor& c) {
    return c.red() > 150 && c.green() < 90 && c.blue() < 90;
}
bool bluish(const QColor& c) {
    return c.blue() > 150 && c.red() < 90 && c.green() < 90;
}

// The caller calls, the callee accepts; true once both sides' media run.
bool call_and_accept(Gloamwire& caller, Gloamwire& callee, int callee_port) {
    set_field(caller.peer_ip_input, "127.0.0.1");
    set_field(caller.peer_port_input, QString::number(callee_port));
    QTest::mouseClick(caller.connect_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return prompt_button(callee, "Accept") != nullptr; }, LIMIT)) return false;
    QTest::mouseClick(prompt_button(callee, "Accept"), Qt::LeftButton);
    return QTest::qWaitFor([&] { return caller.media_streamer && callee.media_streamer; }, LIMIT);
}
} // namespace

class TestMediaCall : public QObject {
    Q_OBJECT

    glw::test::SoundServer server;
    QTemporaryDir dir;

private slots:
    void initTestCase() {
        QVERIFY(server.start());
        const QString red =
            glw::test::make_video(dir.filePath("red.avi"), "color=c=red:size=480x360:rate=15", 60);
        const QString blue =
            glw::test::make_video(dir.filePath("blue.avi"), "color=c=blue:size=480x360:rate=15", 60);
        QVERIFY(!red.isEmpty() && !blue.isEmpty());
        glw::test::install_file_cameras({{0, red}, {1, blue}});
    }

    // Two windows that both offer Opus send it, in a sixteenth of the bytes; a callee whose
    // offer lists protection alone gets raw chunks, as the design sends them. The same tone
    // arrives either way.
    void each_side_sees_and_hears_the_other_data() {
        QTest::addColumn<bool>("callee_offers_opus");
        QTest::newRow("callee without Opus: raw") << false;
        QTest::newRow("both offer Opus") << true;
    }
    void each_side_sees_and_hears_the_other() {
        QFETCH(bool, callee_offers_opus);
        const bool opus = callee_offers_opus;
        const int port_a = glw::test::free_port();
        const int port_b = glw::test::free_port();
        auto a = make_window(port_a, "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        // Start-up detection runs first; the choices are made after it.
        // (it finds the file cameras too, and fills the combo with them).
        for (Gloamwire* w : {a.get(), b.get()})
            QTRY_VERIFY_WITH_TIMEOUT(w->camera_combo->count() > 1, LIMIT);
        // Only the caller's tone may reach the null sink: the callee's mic is silent and the
        // caller has no speaker.
        choose_devices(*a, "Red [0]", "sine_source", NO_SPEAKER);
        choose_devices(*b, "Blue [1]", "silent_source", "null_sink");
        GloamwireTestAccess::call(*b)->offer_opus(callee_offers_opus);

        QVERIFY(call_and_accept(*a, *b, port_b));
        QVERIFY(a->record_button->isEnabled() && b->record_button->isEnabled());

        // Each view shows the peer's colour, not its own.
        QTRY_VERIFY_WITH_TIMEOUT(bluish(centre_of(a->video_display)), LIMIT);
        QTRY_VERIFY_WITH_TIMEOUT(reddish(centre_of(b->video_display)), LIMIT);

        QVERIFY(server.start_capture());
        QTest::qWait(4000); // the length of the capture
        const QByteArray captured = server.stop_capture();
        QVERIFY(b->audio_playback && b->audio_playback->blocks_played > 0);
        const std::uint64_t blocks = a->media_streamer->blocks_captured;
        QVERIFY(blocks > 0);
        QCOMPARE(a->media_streamer->opus_bps.load() > 0, opus);
        // Sent as captured, Opus goes a 20 ms frame at a time; raw chunks stay whole blocks.
        QCOMPARE(a->media_streamer->block_ms.load(), opus ? 20 : CHUNK_MS);
        const double bytes_per_chunk_time = double(a->media_streamer->audio_bytes_sent) / double(blocks) *
                                            CHUNK_MS / a->media_streamer->block_ms;
        if (opus)
            QVERIFY2(bytes_per_chunk_time < 0.08 * (5 + CHUNK_BYTES),
                     qPrintable(QString::number(bytes_per_chunk_time)));
        else
            QCOMPARE(bytes_per_chunk_time, double(5 + CHUNK_BYTES));
        const auto* s = reinterpret_cast<const float*>(captured.constData());
        const std::size_t count = captured.size() / sizeof(float);
        QVERIFY2(count >= std::size_t(SAMPLE_RATE), qPrintable(QString("%1 samples").arg(count)));
        // Judge the loudest half second.
        std::size_t best = 0;
        double level = -1;
        for (std::size_t at = 0; at + SAMPLE_RATE / 2 <= count; at += SAMPLE_RATE / 10) {
            const double l = glw::test::mean_abs(s + at, SAMPLE_RATE / 2);
            if (l > level) level = l, best = at;
        }
        QVERIFY2(level > 0.005, qPrintable(QString("level %1").arg(level)));
        // The caller's 440 Hz tone, far above its neighbours. A speaker underrun on a loaded
        // machine leaves a few ms of silence, which a count of zero crossings reads as a lower
        // pitch (405 Hz once); the tone's power is not fooled by it.
        const auto power = [&](double hz) {
            return glw::test::tone_power(s + best, SAMPLE_RATE / 2, hz, SAMPLE_RATE);
        };
        for (const double other : {400.0, 480.0})
            QVERIFY2(
                power(440.0) > 10 * power(other),
                qPrintable(QString("440 Hz: %1, %2 Hz: %3").arg(power(440.0)).arg(other).arg(power(other))));

        // The meters: the caller's tone as sent, and as the callee hears it; the silent
        // microphone rests. Muted, the caller's meter rests at once and the callee's follows.
        QTRY_VERIFY2_WITH_TIMEOUT(a->mic_meter->level() > 0.25f,
                                  qPrintable(QString::number(a->mic_meter->level())), LIMIT);
        QTRY_VERIFY2_WITH_TIMEOUT(b->peer_meter->level() > 0.25f,
                                  qPrintable(QString::number(b->peer_meter->level())), LIMIT);
        QCOMPARE(b->mic_meter->level(), 0.0f);
        QTest::mouseClick(a->mic_toggle, Qt::LeftButton);
        QCOMPARE(a->mic_meter->level(), 0.0f);
        QTRY_COMPARE_WITH_TIMEOUT(b->peer_meter->level(), 0.0f, LIMIT);
        QTest::qWait(300); // the caller's meter stays at rest: a span in which it must not rise
        QCOMPARE(a->mic_meter->level(), 0.0f);

        // Hanging up stops both sides' media.
        QTest::mouseClick(a->disconnect_button, Qt::LeftButton);
        QVERIFY(!a->media_streamer && !a->audio_playback);
        QTRY_VERIFY_WITH_TIMEOUT(!b->media_streamer && !b->audio_playback, LIMIT);
        QVERIFY(!a->record_button->isEnabled() && !b->record_button->isEnabled());
        a->close();
        b->close();
    }

    // Both sides talking at once, as two users do: each microphone's blocks reach the other
    // side's queue one at a time, so the cap drops none of them. A microphone that handed its
    // audio over in lumps of a second or two lost over half of it there, while the peer's delay
    // line read 400 ms.
    void both_sides_talking_lose_no_block() {
        const int port_b = glw::test::free_port();
        auto a = make_window(glw::test::free_port(), "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        for (Gloamwire* w : {a.get(), b.get()})
            QTRY_VERIFY_WITH_TIMEOUT(w->camera_combo->count() > 1, LIMIT);
        choose_devices(*a, "Red [0]", "sine_source", "null_sink");
        choose_devices(*b, NO_CAMERA, "sine_source", "null_sink");
        QVERIFY(call_and_accept(*a, *b, port_b));
        // About 6 s of voice each way, however long a loaded machine takes to play it.
        QTRY_VERIFY_WITH_TIMEOUT(a->audio_playback && a->audio_playback->blocks_played >= 100 &&
                                     b->audio_playback && b->audio_playback->blocks_played >= 100,
                                 4 * LIMIT);
        for (Gloamwire* w : {a.get(), b.get()})
            QVERIFY2(w->audio_playback->blocks_dropped == 0,
                     qPrintable(QStringLiteral("%1: %2 blocks dropped by the cap, %3 played")
                                    .arg(w->nickname_input->text())
                                    .arg(w->audio_playback->blocks_dropped.load())
                                    .arg(w->audio_playback->blocks_played.load())));
        a->close();
        b->close();
    }

    // Connections that send nothing are screened off the GUI thread, all at once: a real
    // caller still rings at once, and the call in progress keeps its sound meanwhile.
    void a_caller_rings_through_a_flood_during_a_call() {
        const int port_a = glw::test::free_port();
        const int port_b = glw::test::free_port();
        auto a = make_window(port_a, "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        choose_devices(*a, NO_CAMERA, "sine_source", NO_SPEAKER);
        choose_devices(*b, NO_CAMERA, "silent_source", "null_sink");
        QVERIFY(call_and_accept(*a, *b, port_b));
        QTRY_VERIFY_WITH_TIMEOUT(b->audio_playback && b->audio_playback->blocks_played > 0, LIMIT);

        std::vector<sockets::Socket> silent;
        std::thread flood([&] {
            for (int i = 0; i < 200; ++i) {
                try {
                    silent.emplace_back(sockets::connect_tcp("127.0.0.1", port_b, 5.0));
                } catch (const std::exception&) {
                    // Connections over the screening limit are closed at once; some may be refused.
                }
            }
        });
        // Joined on every way out, a failed check included.
        const std::unique_ptr<std::thread, void (*)(std::thread*)> joined(&flood, [](std::thread* t) {
            if (t->joinable()) t->join();
        });
        QTest::qWait(100); // the flood under way; the count below holds either way
        const std::uint64_t played_before = b->audio_playback->blocks_played;
        RawPeer caller(port_b);
        QVERIFY(caller.connected);
        QVERIFY(caller.send_packet(3, "Eve"));
        QVERIFY2(QTest::qWaitFor([&] { return prompt_button(*b, "Decline") != nullptr; }, 3000),
                 "the caller did not ring within 3 s");
        QTest::qWait(2000); // the span whose playback is counted
        flood.join();
        // 2 s of the call is about 33 blocks of 60 ms; a call that stalled would play none.
        const std::uint64_t played = b->audio_playback->blocks_played - played_before;
        QVERIFY2(played >= 15, qPrintable(QString("%1 blocks played").arg(played)));
        QVERIFY(b->status_label->text().contains("Incoming call from"));
        QTest::mouseClick(prompt_button(*b, "Decline"), Qt::LeftButton);
        QVERIFY(b->media_streamer && a->media_streamer);
        a->close();
        b->close();
    }

    // With a camera and a microphone ready, the caller still sends only its name until the
    // callee's first packet; then the call starts and its media flow.
    void caller_sends_only_its_name_before_the_answer() {
        auto a = make_window(glw::test::free_port(), "Alice");
        QVERIFY(a);
        QTRY_VERIFY_WITH_TIMEOUT(a->camera_combo->count() > 1, LIMIT);
        choose_devices(*a, "Red [0]", "sine_source", NO_SPEAKER);
        RawListener listener;
        set_field(a->peer_ip_input, "127.0.0.1");
        set_field(a->peer_port_input, QString::number(listener.port));
        QTest::mouseClick(a->connect_button, Qt::LeftButton);
        std::unique_ptr<RawPeer> peer = listener.accept(LIMIT);
        QVERIFY(peer && peer->connected);
        const QString peer_text = QStringLiteral("127.0.0.1:%1").arg(listener.port);
        quint8 type = 0;
        QByteArray payload;
        // Our offer, and no name until the callee answers: a peer built without protection
        // answers with its own name and gets ours after it.
        QVERIFY(peer->read_offer());
        QCOMPARE(a->status_label->text(), QStringLiteral("Status: 📞  Calling %1…").arg(peer_text));

        QTest::qWait(1500); // a span in which nothing may start before the answer
        QCOMPARE(peer->pending(), 0);
        QVERIFY(!a->media_streamer);
        QVERIFY(!a->connect_button->isEnabled());
        QVERIFY(a->disconnect_button->isEnabled());
        QVERIFY(!a->send_button->isEnabled());
        QCOMPARE(a->peer_list->item(0)->text(), QStringLiteral("(not connected)"));
        QVERIFY(!a->chat_history->toPlainText().contains("Connected to"));

        QVERIFY(peer->send_packet(3, "Raw"));
        QTRY_COMPARE_WITH_TIMEOUT(
            untimed_status(a->status_label->text()),
            QStringLiteral("Status: ✅  Call active — Raw (127.0.0.1) — ") + plain_call_text(), LIMIT);
        QCOMPARE(a->peer_list->item(0)->text(), QStringLiteral("👤  Raw  (connected)"));
        QCOMPARE(a->tabs->currentIndex(), 1);
        QVERIFY(peer->read_packet(&type, &payload));
        QCOMPARE(type, quint8(DataPacketType::NICKNAME));
        QCOMPARE(payload, QByteArray("Alice"));
        // A peer that made no offer hears raw chunks, and never an Opus one.
        int audio_chunks = 0, opus_chunks = 0;
        for (int packets = 0; packets < 200 && audio_chunks < 3; ++packets) {
            QVERIFY(peer->read_packet(&type, &payload));
            QCOMPARE(type, quint8(DataPacketType::MEDIA));
            walk_media_payload(payload, [&](char tag, QByteArrayView data) {
                if (tag == AUDIO_TAG && data.size() == CHUNK_BYTES) ++audio_chunks;
                if (tag == OPUS_TAG) ++opus_chunks;
            });
        }
        QCOMPARE(audio_chunks, 3);
        QCOMPARE(opus_chunks, 0);
        a->close();
    }

    // B's ring is heard on its speaker while the box is up, and stops with it.
    void the_ring_is_heard_until_the_box_closes() {
        const int port_b = glw::test::free_port();
        auto a = make_window(glw::test::free_port(), "Alice");
        auto b = make_window(port_b, "Bob");
        QVERIFY(a && b);
        choose_devices(*a, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
        choose_devices(*b, NO_CAMERA, NO_MICROPHONE, "null_sink");
        set_field(a->peer_ip_input, "127.0.0.1");
        set_field(a->peer_port_input, QString::number(port_b));
        QTest::mouseClick(a->connect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(prompt_button(*b, "Decline") != nullptr, LIMIT);

        // The capture starts late; more than a whole 2 s cycle of it holds a whole burst.
        QVERIFY(server.start_capture());
        QTest::qWait(5000); // the length of the capture
        const std::vector<float> ring = float_samples(server.stop_capture());
        QVERIFY2(ring.size() >= std::size_t(2.1 * SAMPLE_RATE),
                 qPrintable(QString("%1 samples").arg(ring.size())));
        // Judge the loudest quarter second: inside a burst.
        const std::size_t window = SAMPLE_RATE / 4;
        std::size_t best = 0;
        double level = -1;
        for (std::size_t at = 0; at + window <= ring.size(); at += SAMPLE_RATE / 20) {
            const double l = mean_abs(ring.data() + at, window);
            if (l > level) level = l, best = at;
        }
        QVERIFY2(level > 0.01, qPrintable(QString("level %1").arg(level)));
        // Both tones of the ring, each far above its neighbourhood (and the 460 Hz between).
        const auto power = [&](double hz) {
            return glw::test::tone_power(ring.data() + best, window, hz, SAMPLE_RATE);
        };
        for (const double tone : {440.0, 480.0})
            for (const double other : {400.0, 460.0, 520.0})
                QVERIFY2(power(tone) > 10 * power(other), qPrintable(QString("%1 Hz: %2, %3 Hz: %4")
                                                                         .arg(tone)
                                                                         .arg(power(tone))
                                                                         .arg(other)
                                                                         .arg(power(other))));

        // The ring's thread plays out its last short write and ends; on a loaded machine that
        // may take longer than the sink's own latency, so its end is awaited, within a bound.
        const QPointer<RingTone> tone = GloamwireTestAccess::ring_tone(*b);
        QVERIFY(tone);
        QTest::mouseClick(prompt_button(*b, "Decline"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tone, 2000);
        QTest::qWait(300); // the sound server's own latency, which nothing of ours can see
        QVERIFY(server.start_capture());
        QTest::qWait(2500); // the length of the capture
        // An idle sink's monitor gives few samples or none; whatever it gave is silent.
        const std::vector<float> after = float_samples(server.stop_capture());
        double loudest = 0;
        for (std::size_t at = 0; at < after.size(); at += SAMPLE_RATE / 20)
            loudest = std::max(loudest, mean_abs(after.data() + at, std::min(window, after.size() - at)));
        QVERIFY2(loudest < 0.001, qPrintable(QString("level after the box closed %1").arg(loudest)));
        a->close();
        b->close();
    }
};

GLW_TEST_MAIN(TestMediaCall)
#include "test_media_call.moc"
