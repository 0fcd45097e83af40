// Writes the fuzzers' seed inputs: well-formed packets and payloads as this program sends
// them, and the near misses the reader must refuse. Usage: fuzz_seeds <seeds folder>.
#include <cstdio>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QString>

#include "base/audio_format.h"
#include "helpers/jpeg_bombs.h"
#include "net/packet.h"
#include "support/media_fixture.h"
#include "support/net_fixture.h"

namespace {

using Seeds = std::vector<std::pair<QString, QByteArray>>;

// A frame whose header claims other sides than its scan holds.
QByteArray with_declared_size(QByteArray jpeg, int width, int height) {
    // The size fields sit at fixed offsets from the 0xFF of the frame header: two marker bytes,
    // two of segment length, one of sample precision, then height and width. The bound keeps the
    // last byte written, i + 8, inside the array.
    for (qsizetype i = 0; i + 8 < jpeg.size(); ++i) {
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        // Matches only baseline (0xC0) and progressive (0xC2) headers. A JPEG with neither comes
        // back unchanged.
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            // Height comes before width, each with the high byte first: 60000 is 0xEA60, stored as
            // 0xEA then 0x60.
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            break;
        }
    }
    return jpeg;
}

// Stops at the first failure, so seeds written before it stay on disk. An existing folder is
// accepted and files of the same name are overwritten, but files under other names are left alone.
bool write_all(const QString& folder, const Seeds& seeds) {
    if (!QDir().mkpath(folder)) return false;
    for (const auto& [name, bytes] : seeds) {
        QFile file(folder + '/' + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <seeds folder>\n");
        return 2;
    }
    // Has to come before the application object, which picks its platform plugin while it is
    // constructed; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    using glw::test::chunk;
    using glw::test::packet_bytes;

    const QByteArray frame = glw::test::jpeg_frame(32, 24, Qt::red);
    const QByteArray progressive = glw::test::jpeg_frame(32, 24, Qt::blue, true);
    // Only the header changes: the scan data still belong to a 32 by 24 picture.
    const QByteArray bomb = with_declared_size(frame, 60000, 60000);
    // Scan bombs small enough for the fuzzer's inputs (64 KiB at most).
    const QByteArray progressive_bomb =
        glw::test::scan_bomb(glw::test::jpeg_frame(480, 360, Qt::gray, true), 4000);
    // Each added scan takes 10 bytes, so 4000 of them add 40,000 to the part of the JPEG that is
    // kept.
    const QByteArray sequential_bomb = glw::test::scan_bomb(glw::test::jpeg_frame(480, 360, Qt::gray), 4000);
    const QByteArray audio(CHUNK_BYTES, '\0');
    const QByteArray short_audio(64, '\x01');

    // Each name becomes a file name in the target folder, so names must be unique within a list or
    // the later seed replaces the earlier.
    const Seeds media = {
        {"audio_block", chunk(AUDIO_TAG, audio)},
        {"audio_short", chunk(AUDIO_TAG, short_audio)},
        {"audio_odd", chunk(AUDIO_TAG, QByteArray(7, '\x02'))},
        {"video_frame", chunk(VIDEO_TAG, frame)},
        {"video_progressive", chunk(VIDEO_TAG, progressive)},
        {"video_bomb", chunk(VIDEO_TAG, bomb)},
        {"video_scan_bomb", chunk(VIDEO_TAG, progressive_bomb)},
        {"video_sequential_scans", chunk(VIDEO_TAG, sequential_bomb)},
        {"video_arithmetic", chunk(VIDEO_TAG, glw::test::with_frame_marker(frame, 0xC9))},
        {"video_lossless", chunk(VIDEO_TAG, glw::test::with_frame_marker(frame, 0xC3))},
        {"video_garbage", chunk(VIDEO_TAG, QByteArray("\xFF\xD8\xFF\xE0garbage", 11))},
        {"mixed", chunk(AUDIO_TAG, audio) + chunk(AUDIO_TAG, short_audio) + chunk(VIDEO_TAG, frame)},
        {"cut_chunk", chunk(VIDEO_TAG, frame).left(40)},
        {"unknown_tag", chunk('Z', "abc") + chunk(AUDIO_TAG, audio)},
    };
    const QByteArray media_payload = chunk(AUDIO_TAG, audio) + chunk(VIDEO_TAG, frame);
    // Byte strings that contain zeros are given with their length, since QByteArray would
    // otherwise stop at the first zero.
    const Seeds packets = {
        {"chat", packet_bytes(1, "hello")},
        {"media", packet_bytes(2, media_payload)},
        {"nickname", packet_bytes(3, "Ann")},
        {"empty_payload", packet_bytes(1, {})},
        {"three_packets", packet_bytes(3, "Bo") + packet_bytes(1, "hi") + packet_bytes(2, media_payload)},
        {"bad_type", packet_bytes(9, "x")},
        {"too_large", QByteArray("\x03\x00\x10\x00\x00", 5)},
        {"cut_payload", packet_bytes(1, "hello").left(7)},
        {"cut_header", QByteArray("\x02\x00", 2)},
    };
    const QString root = QString::fromLocal8Bit(argv[1]);
    // The packet seeds are not attempted once the media seeds have failed.
    if (!write_all(root + "/media_payload", media) || !write_all(root + "/packet_reader", packets)) {
        std::fprintf(stderr, "cannot write the seeds under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
