// The pure device rules: camera-index rule, camera labels, audio labels and the call's name
// search, default selection and restore, and the result-box texts.
#include <stdexcept>

#include "media/device_rules.h"
#include "media/device_search.h"
#include "media/hardware_manager.h"
#include "support/test_main.h"

// A test-data column needs a metatype declared for its type, and std::optional has none built in.
// Without these two lines neither addColumn nor QFETCH compiles for the optional columns below.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestDeviceRules : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls a slot's _data() twin first and then runs the slot once per row, so the two
    // names must change together. An empty optional in the index column means the label yields no
    // index.
    void camera_index_rule_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<std::optional<int>>("index");
        // The type of a streamed cell must match its column, so the optional is spelled out. A
        // plain literal is fine for a QString column because Qt Test converts it.
        QTest::newRow("bracket") << "HD Webcam [1]" << std::optional<int>(1);
        QTest::newRow("camera word") << "Camera 3" << std::optional<int>(3);
        QTest::newRow("two blanks") << "Camera  12" << std::optional<int>(12);
        // This label satisfies both forms, "Camera 3" and "[0]". Expecting 0 rather than 3 fixes
        // their precedence.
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
        // One blank after the bracket is enough to lose the index, so the label must reach the
        // rule untrimmed.
        QTest::newRow("trailing blank") << "Cam [1] " << std::optional<int>();
        QTest::newRow("placeholder") << "No Camera" << std::optional<int>();
        // U+0663 is a decimal digit in Unicode, so a digit test that covers all of Unicode would
        // accept it. The rule takes ASCII digits only.
        QTest::newRow("non-ASCII digit") << QString::fromUtf8("Cam [\u0663]") << std::optional<int>();
    }
    void camera_index_rule() {
        QFETCH(QString, label);
        QFETCH(std::optional<int>, index);
        QCOMPARE(camera_index(label), index);
    }

    void camera_labels_from_names_and_open_results() {
        std::vector<int> probed;
        // Index 0 opens and has a name, giving "A [0]". Index 1 does not open, so "B" is dropped.
        // Index 2 opens without a name, so its label is built from the number: "Camera 2 [2]".
        const QStringList labels = camera_labels({"A", "B"}, [&](int i) {
            probed.push_back(i);
            return i == 0 || i == 2;
        });
        QCOMPARE(labels, (QStringList{"A [0]", "Camera 2 [2]"}));
        // Two names still lead to four probes, in ascending order, which is how the unnamed camera
        // at index 2 gets found.
        QCOMPARE(probed, (std::vector<int>{0, 1, 2, 3}));

        // More names than four: every named index is probed.
        probed.clear();
        const QStringList six = camera_labels({"a", "b", "c", "d", "e", "f"}, [&](int i) {
            probed.push_back(i);
            return i == 5;
        });
        // A name stays tied to its own position: the sole camera that opens is the sixth, so it
        // carries "f" and 5 although it comes first in the result.
        QCOMPARE(six, QStringList{"f [5]"});
        QCOMPARE(probed, (std::vector<int>{0, 1, 2, 3, 4, 5}));

        // A probe that throws ends probing; what was found stays.
        const QStringList partial = camera_labels({}, [](int i) {
            if (i == 2) throw std::runtime_error("backend gone");
            return true;
        });
        // The probe would accept index 3, so its absence shows that probing stopped at the throw
        // on 2, and the exception does not reach the caller.
        QCOMPARE(partial, (QStringList{"Camera 0 [0]", "Camera 1 [1]"}));
    }

    void audio_labels_trimmed_once_in_device_order() {
        // The fields are index, reported name, input channels and output channels. Three inputs
        // trim to "USB Mic" (0, 2 and 4, the last with a tab), and "Dead" has no channels either
        // way.
        const std::vector<AudioDeviceInfo> devices{
            {0, "  USB Mic  ", 2, 0}, {1, "Speakers", 0, 2}, {2, "USB Mic", 1, 0},    {3, "Headset", 1, 2},
            {4, "\tUSB Mic", 1, 0},   {5, "Dead", 0, 0},     {6, " Speakers ", 0, 6},
        };
        // The three "USB Mic" entries collapse into one at the place of the first. "Headset" has
        // channels both ways and so appears in both lists.
        QCOMPARE(audio_device_labels(devices, true), (QStringList{"USB Mic", "Headset"}));
        QCOMPARE(audio_device_labels(devices, false), (QStringList{"Speakers", "Headset"}));
        // No devices gives an empty list: the placeholder entry is not added by this function.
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
        // Device 0 has exactly this name but no input channels, so it is passed over rather than
        // returned.
        QTest::newRow("needs input channels") << "Speakers" << true << std::optional<int>();
        QTest::newRow("needs output channels") << "USB Mic" << false << std::optional<int>();
        QTest::newRow("name inside longer label")
            << "Headset (hw:1,0) extra" << true << std::optional<int>(2);
        QTest::newRow("case-sensitive") << "headset" << true << std::optional<int>();
        // Compared trimmed, and a device named exactly so wins over an earlier one whose name
        // the label merely contains.
        QTest::newRow("padded name found by its trimmed label") << "Padded" << true << std::optional<int>(4);
        QTest::newRow("padded label") << " Headset " << true << std::optional<int>(2);
        // Device 0, "Speakers", is contained in this label and has the lower index, yet 5 is
        // expected. An exact match anywhere in the list must therefore beat a contained one found
        // earlier.
        QTest::newRow("exact beats contained") << "Speakers (USB Audio)" << false << std::optional<int>(5);
        QTest::newRow("exact beats contained, input") << "USB Mic" << true << std::optional<int>(1);
        // Devices 0 and 5 are both contained in this label. The lower index wins, not the longer
        // name.
        QTest::newRow("contained when none is exact")
            << "Speakers (USB Audio) 2" << false << std::optional<int>(0);
        // Device 6 trims to an empty name, and every string contains the empty string. Unless
        // blank names are skipped, this search would return 6.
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

    // A device that reports channels but refuses a stream that way is not offered; a busy one is.
    // The sound server's PCMs: a source reports output channels too, and a sink input ones.
    void offered_audio_labels_by_stream_check_data() {
        QTest::addColumn<bool>("input");
        QTest::addColumn<QStringList>("labels");
        // The exact sequence of indexes put to the stream check, so a needless or missing check
        // fails the test even when the labels are right.
        QTest::addColumn<QList<int>>("checked");
        // A label already offered is not checked again; one refused may come from a later device.
        QTest::newRow("speakers") << false << QStringList{"null_sink", "Busy HDMI", "default"}
                                  << QList<int>{0, 2, 3, 5};
        // Here device 2 is refused, so "null_sink" is not yet in the list and device 4, with the
        // same trimmed name, gets its own check. That is refused too.
        QTest::newRow("microphones") << true << QStringList{"sine_source", "Mic Only", "Busy HDMI", "default"}
                                     << QList<int>{0, 1, 2, 3, 4, 5};
    }
    void offered_audio_labels_by_stream_check() {
        QFETCH(bool, input);
        QFETCH(QStringList, labels);
        QFETCH(QList<int>, checked);
        const std::vector<AudioDeviceInfo> devices{
            {0, "sine_source", 32, 32}, {1, "Mic Only", 2, 0},    {2, "null_sink", 32, 32},
            {3, "Busy HDMI", 2, 8},     {4, " null_sink ", 2, 2}, {5, "default", 32, 32},
        };
        // As the sound server answers: its source and sink PCMs each take only their own direction.
        QList<int> asked;
        const auto check = [&](int index) {
            asked.append(index);
            if (index == 3) return StreamCheck::Busy;
            if (index == 0) return input ? StreamCheck::Accepted : StreamCheck::Refused;
            if (index == 2 || index == 4) return input ? StreamCheck::Refused : StreamCheck::Accepted;
            return StreamCheck::Accepted;
        };
        QCOMPARE(offered_audio_labels(devices, input, check), labels);
        // This list is filled by the call in the comparison before it, so the order of the two
        // lines matters.
        QCOMPARE(asked, checked);
    }

    void default_audio_selection_prefers_the_system_default_data() {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<std::optional<QString>>("system_default");
        QTest::addColumn<QString>("selected");
        const QStringList speakers{NO_SPEAKER, "null_sink", "default"};
        QTest::newRow("default listed") << speakers << std::optional<QString>("default") << "default";
        // "sine_source" is not in the list, so the choice falls to the first entry after the
        // placeholder.
        QTest::newRow("default not offered")
            << speakers << std::optional<QString>("sine_source") << "null_sink";
        QTest::newRow("no default device") << speakers << std::optional<QString>() << "null_sink";
        QTest::newRow("nothing found")
            << QStringList{NO_SPEAKER} << std::optional<QString>("default") << QString(NO_SPEAKER);
        // The placeholder is in the list, so a bare membership test would select it. It must not
        // count as a system default while a device is offered.
        QTest::newRow("placeholder is no device")
            << speakers << std::optional<QString>(NO_SPEAKER) << "null_sink";
    }
    void default_audio_selection_prefers_the_system_default() {
        QFETCH(QStringList, list);
        QFETCH(std::optional<QString>, system_default);
        QFETCH(QString, selected);
        QCOMPARE(default_audio_selection(list, system_default), selected);
    }

    void default_selection_and_restore() {
        QCOMPARE(default_selection({NO_MICROPHONE}), NO_MICROPHONE);
        // The placeholder sits at position 0, so the default is the entry at position 1 when there
        // is one.
        QCOMPARE(default_selection({NO_MICROPHONE, "A", "B"}), QString("A"));

        const QStringList cams{NO_CAMERA, "USB Cam [0]"};
        QCOMPARE(restorable_label(QString("USB Cam [0]"), cams), std::optional<QString>("USB Cam [0]"));
        // The whole label has to match, index included: the same camera name under [1] does not
        // restore the one listed as [0].
        QCOMPARE(restorable_label(QString("USB Cam [1]"), cams), std::optional<QString>());
        // The placeholder is a listed entry, so a saved choice of no camera is restored like any
        // other.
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
        // Detection ran but left just the placeholder. Keeping the saved "B" means a device that
        // is absent for one session does not lose its stored choice.
        QTest::newRow("found nothing") << true << nothing << std::optional<QString>("B") << "B";
        QTest::newRow("nothing saved either")
            << false << nothing << std::optional<QString>() << QString(NO_MICROPHONE);
    }
    void choice_stored_at_close() {
        QFETCH(bool, detected);
        QFETCH(QStringList, list);
        QFETCH(std::optional<QString>, saved);
        QFETCH(QString, stored);
        // The third argument stands for the current selection: the first device, or the
        // placeholder when the list has one entry. Every row's list must be non-empty for list[0]
        // to be valid.
        QCOMPARE(choice_to_store(detected, list, list.value(1, list[0]), saved), stored);
    }

    void result_box_texts() {
        QCOMPARE(test_result_text(true, "Camera OK"), QString::fromUtf8("✅  Camera OK"));
        QCOMPARE(test_result_text(false, "Unknown"), QString::fromUtf8("❌  Unknown"));
        // The heading ends in a newline and each result begins with one, which leaves a blank line
        // under the heading and no newline at the end of the text.
        QCOMPARE(hardware_summary_text({true, "Camera OK"}, {false, "No microphone selected"},
                                       {true, "Beep played!"}),
                 QString::fromUtf8("Hardware Test Results:\n"
                                   "\n✅  Camera: Camera OK"
                                   "\n❌  Microphone: No microphone selected"
                                   "\n✅  Speaker: Beep played!"));
    }

    void select_only_listed() {
        HardwareManager hw(true);
        // The lists are filled by hand here, so the outcome does not depend on the machine's
        // devices.
        hw.mics = {NO_MICROPHONE, "A", "B"};
        hw.selected_mic = "A";
        // A label outside the list is ignored and the earlier selection stays, instead of being
        // cleared or reset to the placeholder.
        hw.select_mic("C");
        QCOMPARE(hw.selected_mic, QString("A"));
        hw.select_mic("B");
        QCOMPARE(hw.selected_mic, QString("B"));
        hw.select_mic(NO_MICROPHONE);
        QCOMPARE(hw.selected_mic, NO_MICROPHONE);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its generated moc code has to be included after
// the class for the meta-object symbols to exist at link time.
GLW_TEST_MAIN(TestDeviceRules)
#include "test_device_rules.moc"
