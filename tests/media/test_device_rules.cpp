// The pure device rules: camera-index rule, camera labels, audio labels and the call's name
// search, default selection and restore, and the result-box texts.
#include <stdexcept>

#include "media/device_rules.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"
#include "support/test_main.h"

Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestDeviceRules : public QObject {
    Q_OBJECT

private slots:
    void camera_index_rule_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<std::optional<int>>("index");
        QTest::newRow("bracket") << "HD Webcam [1]" << std::optional<int>(1);
        QTest::newRow("camera word") << "Camera 3" << std::optional<int>(3);
        QTest::newRow("two blanks") << "Camera  12" << std::optional<int>(12);
        QTest::newRow("bracket wins") << "Camera 3 [0]" << std::optional<int>(0);
        QTest::newRow("prefix before Camera") << "Front Camera 3" << std::optional<int>(3);
        QTest::newRow("glued prefix") << "WebCamera 3" << std::optional<int>(3);
        QTest::newRow("tab") << "Camera\t7" << std::optional<int>(7);
        QTest::newRow("multi-digit bracket") << "Integrated Webcam [10]" << std::optional<int>(10);
        QTest::newRow("no digits") << "Front Camera" << std::optional<int>();
        QTest::newRow("lower case") << "camera 3" << std::optional<int>();
        QTest::newRow("bracket not at end") << "[2] Camera" << std::optional<int>();
        QTest::newRow("no blank") << "Camera3" << std::optional<int>();
        QTest::newRow("empty bracket") << "Cam []" << std::optional<int>();
        QTest::newRow("trailing blank") << "Cam [1] " << std::optional<int>();
        QTest::newRow("placeholder") << "No Camera" << std::optional<int>();
        QTest::newRow("non-ASCII digit") << QString::fromUtf8("Cam [\u0663]") << std::optional<int>();
    }
    void camera_index_rule() {
        QFETCH(QString, label);
        QFETCH(std::optional<int>, index);
        QCOMPARE(camera_index(label), index);
    }

    void camera_labels_from_names_and_open_results() {
        std::vector<int> probed;
        const QStringList labels = camera_labels({"A", "B"}, [&](int i) {
            probed.push_back(i);
            return i == 0 || i == 2;
        });
        QCOMPARE(labels, (QStringList{"A [0]", "Camera 2 [2]"}));
        QCOMPARE(probed, (std::vector<int>{0, 1, 2, 3}));

        // More names than four: every named index is probed.
        probed.clear();
        const QStringList six = camera_labels({"a", "b", "c", "d", "e", "f"}, [&](int i) {
            probed.push_back(i);
            return i == 5;
        });
        QCOMPARE(six, QStringList{"f [5]"});
        QCOMPARE(probed, (std::vector<int>{0, 1, 2, 3, 4, 5}));

        // A probe that throws ends probing; what was found stays.
        const QStringList partial = camera_labels({}, [](int i) {
            if (i == 2) throw std::runtime_error("backend gone");
            return true;
        });
        QCOMPARE(partial, (QStringList{"Camera 0 [0]", "Camera 1 [1]"}));
    }

    void audio_labels_trimmed_once_in_device_order() {
        const std::vector<AudioDeviceInfo> devices{
            {0, "  USB Mic  ", 2, 0}, {1, "Speakers", 0, 2}, {2, "USB Mic", 1, 0},    {3, "Headset", 1, 2},
            {4, "\tUSB Mic", 1, 0},   {5, "Dead", 0, 0},     {6, " Speakers ", 0, 6},
        };
        QCOMPARE(audio_device_labels(devices, true), (QStringList{"USB Mic", "Headset"}));
        QCOMPARE(audio_device_labels(devices, false), (QStringList{"Speakers", "Headset"}));
        QCOMPARE(audio_device_labels({}, true), QStringList{});
    }

    void call_name_search_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("input");
        QTest::addColumn<std::optional<int>>("index");
        // Reported names are untrimmed; labels are trimmed names.
        QTest::newRow("exact input") << "Headset" << true << std::optional<int>(2);
        QTest::newRow("exact output") << "Headset" << false << std::optional<int>(2);
        QTest::newRow("first in index order") << "USB Mic" << true << std::optional<int>(1);
        QTest::newRow("needs input channels") << "Speakers" << true << std::optional<int>();
        QTest::newRow("needs output channels") << "USB Mic" << false << std::optional<int>();
        QTest::newRow("name inside longer label")
            << "Headset (hw:1,0) extra" << true << std::optional<int>(2);
        QTest::newRow("case-sensitive") << "headset" << true << std::optional<int>();
        // Compared trimmed, and a device named exactly so wins over an earlier one whose name
        // the label merely contains.
        QTest::newRow("padded name found by its trimmed label") << "Padded" << true << std::optional<int>(4);
        QTest::newRow("padded label") << " Headset " << true << std::optional<int>(2);
        QTest::newRow("exact beats contained") << "Speakers (USB Audio)" << false << std::optional<int>(5);
        QTest::newRow("exact beats contained, input") << "USB Mic" << true << std::optional<int>(1);
        QTest::newRow("contained when none is exact")
            << "Speakers (USB Audio) 2" << false << std::optional<int>(0);
        QTest::newRow("blank name matches nothing") << "Anything" << false << std::optional<int>();
        QTest::newRow("placeholder matches nothing") << "No Microphone" << true << std::optional<int>();
    }
    void call_name_search() {
        QFETCH(QString, label);
        QFETCH(bool, input);
        QFETCH(std::optional<int>, index);
        const std::vector<AudioDeviceInfo> devices{
            {0, "Speakers", 0, 2}, {1, "USB Mic", 1, 0},  {2, "Headset", 1, 2},
            {3, "USB", 1, 0},      {4, " Padded ", 1, 1}, {5, "Speakers (USB Audio)", 0, 2},
            {6, "  ", 1, 1},
        };
        QCOMPARE(find_device(devices, label, input), index);
    }

    void default_selection_and_restore() {
        QCOMPARE(default_selection({NO_MICROPHONE}), NO_MICROPHONE);
        QCOMPARE(default_selection({NO_MICROPHONE, "A", "B"}), QString("A"));

        const QStringList cams{NO_CAMERA, "USB Cam [0]"};
        QCOMPARE(restorable_label(QString("USB Cam [0]"), cams), std::optional<QString>("USB Cam [0]"));
        QCOMPARE(restorable_label(QString("USB Cam [1]"), cams), std::optional<QString>());
        QCOMPARE(restorable_label(NO_CAMERA, cams), std::optional<QString>(NO_CAMERA));
        QCOMPARE(restorable_label(QString(), cams), std::optional<QString>());
        QCOMPARE(restorable_label(std::nullopt, cams), std::optional<QString>());
    }

    void choice_stored_at_close_data() {
        QTest::addColumn<bool>("detected");
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<std::optional<QString>>("saved");
        QTest::addColumn<QString>("stored");
        const QStringList found{NO_MICROPHONE, "A", "B"};
        const QStringList nothing{NO_MICROPHONE};
        QTest::newRow("detected and found") << true << found << std::optional<QString>("B") << "A";
        QTest::newRow("not yet detected") << false << nothing << std::optional<QString>("B") << "B";
        QTest::newRow("found nothing") << true << nothing << std::optional<QString>("B") << "B";
        QTest::newRow("nothing saved either")
            << false << nothing << std::optional<QString>() << QString(NO_MICROPHONE);
    }
    void choice_stored_at_close() {
        QFETCH(bool, detected);
        QFETCH(QStringList, list);
        QFETCH(std::optional<QString>, saved);
        QFETCH(QString, stored);
        QCOMPARE(choice_to_store(detected, list, list.value(1, list[0]), saved), stored);
    }

    void result_box_texts() {
        QCOMPARE(test_result_text(true, "Camera OK"), QString::fromUtf8("✅  Camera OK"));
        QCOMPARE(test_result_text(false, "Unknown"), QString::fromUtf8("❌  Unknown"));
        QCOMPARE(hardware_summary_text({true, "Camera OK"}, {false, "No microphone selected"},
                                       {true, "Beep played!"}),
                 QString::fromUtf8("Hardware Test Results:\n"
                                   "\n✅  Camera: Camera OK"
                                   "\n❌  Microphone: No microphone selected"
                                   "\n✅  Speaker: Beep played!"));
    }

    void select_only_listed() {
        HardwareManager hw(true);
        hw.mics = {NO_MICROPHONE, "A", "B"};
        hw.selected_mic = "A";
        hw.select_mic("C");
        QCOMPARE(hw.selected_mic, QString("A"));
        hw.select_mic("B");
        QCOMPARE(hw.selected_mic, QString("B"));
        hw.select_mic(NO_MICROPHONE);
        QCOMPARE(hw.selected_mic, NO_MICROPHONE);
    }
};

GLW_TEST_MAIN(TestDeviceRules)
#include "test_device_rules.moc"
