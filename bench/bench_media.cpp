// Two figures of a call's media, each a ratio against a baseline taken in the same run:
//  1. GUI-thread cost of handle_incoming_media for one payload (3,840 bytes of audio and a
//     480 x 360 quality-55 JPEG) against a bare cv::imdecode of the same JPEG (target <= 1.3);
//  2. audio continuity over a 20 s loopback call: blocks played at the receiver (not silence)
//     divided by blocks captured at the sender (target >= 0.99);
// and, for each microphone, the audio blocks sent per second over the 5 s from the first one
// (the capture's own rate is 16.67; target <= 16.9), and the blocks the peer's queue cap
// dropped with the bursty sine microphone (target 0); and the cost of decoding a 1280 x 720
// frame at each factor the decoder offers and decode_size_for passes over, against the next
// larger factor it takes instead (1/2, 1/4, 1/8 or whole; target >= 1).
// It needs nothing set up: it starts the tests' private sound server (its sine source is the
// caller's microphone, its null sink the callee's speaker), makes its test video with ffmpeg,
// and runs offscreen in a temporary HOME, as a test process does.
// Usage: bench_media [call seconds, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <turbojpeg.h>

#include "base/constants.h"
#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/jitter_queue.h"
#include "media/media_streamer.h"
#include "net/packet.h"
#include "net/peer_socket.h"
#include "net/socket_listener.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"
#include "support/test_env.h"
#include "support/window_access.h"
#include "ui/gloamwire.h"

namespace {

using Clock = std::chrono::steady_clock;

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A camera-like picture: gradients, shapes and some sensor noise, so the JPEG costs what a
// real frame costs to decode.
QByteArray sample_jpeg() {
    cv::Mat frame(360, 480, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 2), uchar(y * 255 / 360), uchar((x + y) / 4));
    cv::circle(frame, {240, 180}, 90, {30, 200, 240}, cv::FILLED);
    cv::rectangle(frame, {40, 40}, {160, 300}, {200, 60, 90}, cv::FILLED);
    cv::Mat noise(frame.size(), frame.type());
    cv::randn(noise, 0, 6);
    frame += noise;
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
}

// Best of several decodes of `jpeg` into BGRX at the factor's size, in seconds.
double decode_seconds(tjhandle tj, const QByteArray& jpeg, tjscalingfactor factor) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.constData());
    tjDecompressHeader3(tj, bytes, (unsigned long)jpeg.size(), &width, &height, &subsampling, &colorspace);
    const int w = TJSCALED(width, factor), h = TJSCALED(height, factor);
    std::vector<unsigned char> out(std::size_t(w) * std::size_t(h) * 4);
    double best = 1e9;
    for (int round = 0; round < 40; ++round) {
        const auto start = Clock::now();
        tjDecompress2(tj, bytes, (unsigned long)jpeg.size(), out.data(), w, w * 4, h, TJPF_BGRX, 0);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Each shrinking factor decode_size_for passes over, against the one it takes instead.
void scaled_decode_costs() {
    const QByteArray sample = sample_jpeg();
    const cv::Mat small = cv::imdecode(
        cv::Mat(1, int(sample.size()), CV_8U, const_cast<char*>(sample.constData())), cv::IMREAD_COLOR);
    cv::Mat frame;
    cv::resize(small, frame, {1280, 720});
    cv::Mat noise(frame.size(), frame.type());
    cv::randn(noise, 0, 6);
    frame += noise;
    std::vector<uchar> encoded;
    cv::imencode(".jpg", frame, encoded, {cv::IMWRITE_JPEG_QUALITY, 55});
    const QByteArray jpeg(reinterpret_cast<const char*>(encoded.data()), qsizetype(encoded.size()));
    tjhandle tj = tjInitDecompress();
    // A factor decode_size_for passes over is measured against the next larger one it takes
    // (1/2, 1/4, 1/8 or the whole frame), which covers the same views.
    const auto next_taken = [](tjscalingfactor f) -> tjscalingfactor {
        for (int denom : {8, 4, 2})
            if (f.num * denom <= f.denom) return {1, denom};
        return {1, 1};
    };
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num >= f.denom || (f.num == 1 && (f.denom == 2 || f.denom == 4 || f.denom == 8))) continue;
        const tjscalingfactor base = next_taken(f);
        const double t = decode_seconds(tj, jpeg, f);
        const double b = decode_seconds(tj, jpeg, base);
        std::printf("TABLE\tmedia\tdecode of 1280x720 at %d/%d / at %d/%d (us)\t%.0f\t%.0f\t%.3f\t>= 1\n",
                    f.num, f.denom, base.num, base.denom, t * 1e6, b * 1e6, t / b);
    }
    tjDestroy(tj);
}

double incoming_media_ratio(Gloamwire& window) {
    const QByteArray jpeg = sample_jpeg();
    QByteArray payload;
    append_media_chunk(payload, AUDIO_TAG, QByteArray(CHUNK_BYTES, '\0'));
    append_media_chunk(payload, VIDEO_TAG, jpeg);
    HardwareManager hw(true);
    std::unique_ptr<AudioPlayback> player(new AudioPlayback(hw.selected_speaker)); // a queue, never started
    window.audio_playback = player.get();

    constexpr int ROUNDS = 400;
    std::vector<double> bare, handled, arrived;
    const cv::Mat encoded(1, int(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.constData()));
    for (int i = 0; i < ROUNDS + 20; ++i) { // interleaved, so both see the same machine
        auto t0 = Clock::now();
        const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
        auto t1 = Clock::now();
        window.handle_incoming_media(payload);
        auto t2 = Clock::now();
        // The frame is decoded off the GUI thread; it is shown once the decoder hands it over.
        const auto give_up = t2 + std::chrono::seconds(2);
        while (!GloamwireTestAccess::pending_frame(window) && Clock::now() < give_up)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        auto t3 = Clock::now();
        if (decoded.empty() || !GloamwireTestAccess::pending_frame(window))
            std::fprintf(stderr, "decode failed\n"), std::exit(1);
        GloamwireTestAccess::pending_frame(window).reset();
        if (i < 20) continue; // warm-up
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        handled.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        arrived.push_back(std::chrono::duration<double, std::micro>(t3 - t1).count());
    }
    window.audio_playback = nullptr;
    std::printf("incoming media: bare imdecode %.0f us, handle_incoming_media on the GUI thread %.0f us, "
                "frame ready to paint after %.0f us (medians of %d, JPEG %lld bytes)\n",
                median(bare), median(handled), median(arrived), ROUNDS, (long long)jpeg.size());
    return median(handled) / median(bare);
}

struct Continuity {
    double ratio = 0;          // blocks played / captured
    double first_rate = 0;     // blocks sent per second over the 5 s from the first one
    std::uint64_t dropped = 0; // blocks the player's cap dropped
};

constexpr double FIRST_STRETCH_S = 5.0;

Continuity continuity(Gloamwire& callee, const QString& video, const QString& microphone, int seconds) {
    const glw::test::PeerPair link = glw::test::loopback_pair();
    const std::shared_ptr<PeerSocket> caller_socket = link.a;
    const std::shared_ptr<PeerSocket> callee_socket = link.b;

    glw::test::install_file_cameras({{0, video}});
    HardwareManager caller_hw(true);
    caller_hw.selected_camera = "Bench [0]";
    caller_hw.selected_mic = microphone;

    // The callee as in a call: its reader feeds the window, which feeds its player.
    callee.hw_manager->selected_camera = NO_CAMERA;
    callee.hw_manager->selected_mic = NO_MICROPHONE;
    callee.hw_manager->speakers.append("null_sink");
    callee.hw_manager->select_speaker("null_sink");
    GloamwireTestAccess::current_peer_socket(callee) = callee_socket;
    auto* reader = new SocketListener(callee_socket);
    QObject::connect(reader, &SocketListener::new_media, &callee, &Gloamwire::handle_incoming_media);
    reader->start();

    auto* sender = new MediaStreamer(caller_socket, &caller_hw);
    sender->start();
    callee.start_media_stream();
    // The sender's count, watched from its first block on: a burst as the stream starts is
    // what the peer's queue meets first.
    std::optional<Clock::time_point> first_block;
    std::optional<std::uint64_t> first_stretch;
    std::uint64_t trimmed_early = 0; // by the player's delay rule, within that stretch
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::uint64_t sent = sender->blocks_captured;
        const Clock::time_point now = Clock::now();
        if (!first_block && sent > 0) first_block = now;
        if (first_block && !first_stretch &&
            now - *first_block >= std::chrono::duration<double>(FIRST_STRETCH_S)) {
            first_stretch = sent;
            if (callee.audio_playback) trimmed_early = callee.audio_playback->blocks_trimmed;
        }
    });
    watch.start(5);
    spin(seconds * 1000);
    watch.stop();

    sender->stop_stream();
    sender->wait(5000);
    // Read before the events below delete the finished sender.
    const std::uint64_t captured = sender->blocks_captured;
    const std::uint64_t frames = sender->frames_sent;
    spin(1500); // what is in flight arrives and plays
    AudioPlayback* player = callee.audio_playback;
    const std::uint64_t played = player ? player->blocks_played.load() : 0;
    const std::uint64_t dropped = player ? player->blocks_dropped.load() : 0;
    const std::uint64_t trimmed = player ? player->blocks_trimmed.load() : 0;
    const std::size_t left = player ? player->queued_blocks() : 0;
    Continuity result;
    result.ratio = captured ? double(played) / double(captured) : 0.0;
    result.first_rate = first_stretch ? double(*first_stretch) / FIRST_STRETCH_S : 0.0;
    result.dropped = dropped;
    std::printf("continuity (%s): %d s call, %llu blocks captured, %llu played, %llu dropped by the cap, "
                "%llu trimmed (%llu in the first %.0f s), %zu left in the reserve, %llu frames sent; %.2f "
                "blocks/s sent in the first %.0f s\n",
                qPrintable(microphone), seconds, (unsigned long long)captured, (unsigned long long)played,
                (unsigned long long)dropped, (unsigned long long)trimmed, (unsigned long long)trimmed_early,
                FIRST_STRETCH_S, left, (unsigned long long)frames, result.first_rate, FIRST_STRETCH_S);

    callee.stop_media_stream();
    reader->stop();
    callee_socket->close();
    reader->wait(2000);
    caller_socket->close();
    GloamwireTestAccess::current_peer_socket(callee).reset();
    glw::test::remove_file_cameras();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    glw::test::isolate_environment();
    if (qEnvironmentVariableIsEmpty("OPENCV_LOG_LEVEL")) qputenv("OPENCV_LOG_LEVEL", "SILENT");

    glw::test::SoundServer sound;
    if (!sound.start()) {
        std::fprintf(stderr, "bench_media: the sound server did not start\n");
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;

    int rc = 0;
    {
        const QString video = glw::test::make_video(QDir::home().filePath("camera.avi"),
                                                    "testsrc=size=480x360:rate=15", seconds + 10);
        if (video.isEmpty()) {
            std::fprintf(stderr, "bench_media: ffmpeg failed\n");
            rc = 1;
        } else {
            QSettings(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME)
                .setValue("server_port", 0);
            Gloamwire window;
            // Start-up detection runs first, so its work is not counted as the media's.
            const QDeadlineTimer detection(20000);
            while (!GloamwireTestAccess::devices_detected(window) && !detection.hasExpired())
                spin(5);
            if (!GloamwireTestAccess::devices_detected(window)) {
                std::fprintf(stderr, "bench_media: start-up detection did not finish within 20 s\n");
                rc = 1;
            }
            const double cost = incoming_media_ratio(window);
            scaled_decode_costs();
            // The microphone: the monitor of the server's second null sink, into which a tone
            // is played. It delivers audio as a real microphone does, one period at a time.
            // (The server's sine source hands out audio in bursts of about a second, more than
            // the player's cap holds; its figure is printed too, for comparison.)
            QProcess::execute("pactl", {"load-module", "module-sine", "sink=silence", "frequency=440"});
            const Continuity steady = continuity(window, video, "silent_source", seconds);
            const Continuity bursty = continuity(window, video, "sine_source", seconds);
            const double continuity = steady.ratio;
            std::printf("RATIO handle_incoming_media on the GUI thread / imdecode: %.3f (target <= 1.3)\n",
                        cost);
            std::printf("RATIO audio blocks played / captured: %.4f (target >= 0.99)\n", continuity);
            std::printf("     (bursty sine source for comparison: %.4f)\n", bursty.ratio);
            // Both figures are ratios already: the baseline column is 1.
            std::printf(
                "TABLE\tmedia\tGUI-thread cost of a payload / bare JPEG decode\t%.3f\t1\t%.3f\t<= 1.3\n",
                cost, cost);
            std::printf(
                "TABLE\tmedia\taudio blocks played / captured (real sender)\t%.4f\t1\t%.4f\t>= 0.99\n",
                continuity, continuity);
            // The capture's own rate is the baseline: 1000 / 60 blocks a second.
            const double capture_rate = 1000.0 / CHUNK_MS;
            for (const auto& [name, run] :
                 {std::pair{"silent_source", &steady}, std::pair{"sine_source", &bursty}})
                std::printf(
                    "TABLE\tmedia\taudio blocks sent per second, first %.0f s (%s)\t%.2f\t%.2f\t%.3f\t<= "
                    "16.9\n",
                    FIRST_STRETCH_S, name, run->first_rate, capture_rate, run->first_rate / capture_rate);
            std::printf(
                "TABLE\tmedia\tblocks dropped by the peer's cap (bursty sine microphone)\t%llu\t0\t-\t= 0\n",
                (unsigned long long)bursty.dropped);
            window.close();
        }
    }
    sound.stop(); // before the application object goes
    return rc;
}
