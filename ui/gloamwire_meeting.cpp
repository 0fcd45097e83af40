#include "ui/gloamwire.h"

#include <algorithm>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "media/audio_playback.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "ui/video_widget.h"

namespace {

// A toggle keeps one width for both of its texts, so the buttons beside it do not move under
// the pointer when it is clicked.
void fit_both_texts(QPushButton* button, const QString& other) {
    button->ensurePolished();
    const QString shown = button->text();
    const int first = button->sizeHint().width();
    button->setText(other);
    const int second = button->sizeHint().width();
    button->setText(shown);
    button->setMinimumWidth(std::max(first, second));
}

// A device's name is all the box is for: a layout short of room squeezes the video area, never
// the longest name.
class DeviceBox : public QComboBox {
public:
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// A readout whose text changes every second keeps one size, fit to its widest text. A label
// that may change size turns each new text into a layout request up to the tab widget, which
// answers with a repaint of the whole tab: the peer's picture, every button and label.
class SteadyLabel : public QLabel {
public:
    explicit SteadyLabel(QString widest)
        : _widest(std::move(widest)) {
        _fit();
    }

protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _fit();
    }

private:
    void _fit() {
        const QString shown = text();
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        setText(_widest);
        const QSize widest = sizeHint();
        setText(shown);
        setFixedSize(widest);
    }

    const QString _widest;
};

} // namespace

QWidget* Gloamwire::create_meeting_tab() {
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    auto* splitter = new QSplitter(Qt::Horizontal);
    layout->addWidget(splitter);

    auto* video_area = new QWidget();
    auto* video_layout = new QVBoxLayout(video_area);
    video_layout->setSpacing(6);
    video_display = new VideoWidget(QStringLiteral("Waiting for peer video stream…"));
    video_display->setStyleSheet(QStringLiteral("border: 1px solid #4CAF50;"));
    video_layout->addWidget(video_display, 3);
    _build_self_view();
    // Their texts come from _show_send_state(), once the buttons below exist.
    video_status_label = new QLabel();
    video_status_label->setAlignment(Qt::AlignCenter);
    video_layout->addWidget(video_status_label);
    mic_status_label = new QLabel();
    mic_status_label->setAlignment(Qt::AlignCenter);
    video_layout->addWidget(mic_status_label);
    delay_label = new SteadyLabel(QStringLiteral("Delay: 99999 ms"));
    delay_label->setAlignment(Qt::AlignCenter);
    delay_label->setToolTip(QStringLiteral("How long the peer's voice waits here before you hear it: the "
                                           "playout queue and the speaker's own latency"));
    video_layout->addWidget(delay_label, 0, Qt::AlignHCenter);
    _delay_timer = new QTimer(this);
    connect(_delay_timer, &QTimer::timeout, this, &Gloamwire::_show_playout_delay);
    _show_playout_delay();

    auto* controls = new QWidget();
    auto* controls_layout = new QHBoxLayout(controls);
    controls_layout->setContentsMargins(0, 0, 0, 0);
    mic_toggle = new QPushButton(QStringLiteral("🔇  Mute"));
    // The theme tells the two toggles apart when they are down.
    mic_toggle->setObjectName(QStringLiteral("mic_toggle"));
    mic_toggle->setCheckable(true);
    connect(mic_toggle, &QPushButton::toggled, this, &Gloamwire::update_mic_indicator);
    controls_layout->addWidget(mic_toggle);
    cam_toggle = new QPushButton(QStringLiteral("📷  Stop Video"));
    cam_toggle->setObjectName(QStringLiteral("cam_toggle"));
    cam_toggle->setCheckable(true);
    connect(cam_toggle, &QPushButton::toggled, this, &Gloamwire::update_video_indicator);
    controls_layout->addWidget(cam_toggle);
    record_button = new QPushButton(QStringLiteral("⏺️  Record"));
    record_button->setCheckable(true);
    record_button->setEnabled(false);
    connect(record_button, &QPushButton::toggled, this, &Gloamwire::toggle_recording);
    controls_layout->addWidget(record_button);
    link_button = new QPushButton(QStringLiteral("📶  Link"));
    link_button->setToolTip(QStringLiteral("Shows what the call sends now: the voice's bitrate and the "
                                           "picture's quality"));
    connect(link_button, &QPushButton::clicked, this,
            [this] { status_label->setText(QStringLiteral("Status: ") + link_figures_text()); });
    controls_layout->addWidget(link_button);
    controls_layout->addStretch();
    video_layout->addWidget(controls);
    video_layout->addWidget(_build_levels_row());
    _show_send_state();
    splitter->addWidget(video_area);

    auto* config_area = new QWidget();
    auto* config_layout = new QVBoxLayout(config_area);
    config_layout->setSpacing(8);
    auto* devices = new QGroupBox(QStringLiteral("Devices"));
    // One grid, so the boxes and the Test buttons line up whatever the labels' widths.
    auto* devices_layout = new QGridLayout(devices);
    devices_layout->setColumnStretch(1, 1);

    // Filled and set before the handlers are connected, so building the tab selects nothing.
    int row = 0;
    const auto add_row = [&](const QString& label, QComboBox*& combo, const QStringList& items,
                             const QString& selected, void (Gloamwire::*on_change)(int),
                             void (Gloamwire::*on_test)()) {
        devices_layout->addWidget(new QLabel(label), row, 0);
        combo = new DeviceBox();
        // Detection refills the boxes after the window is shown: a box sized only on its first
        // show would clip the names found later.
        combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        combo->addItems(items);
        combo->setCurrentText(selected);
        connect(combo, &QComboBox::currentIndexChanged, this, on_change);
        devices_layout->addWidget(combo, row, 1);
        auto* test = new QPushButton(QStringLiteral("Test"));
        connect(test, &QPushButton::clicked, this, on_test);
        devices_layout->addWidget(test, row, 2);
        ++row;
    };
    add_row(QStringLiteral("Camera:"), camera_combo, hw_manager->cameras, hw_manager->selected_camera,
            &Gloamwire::update_camera_selection, &Gloamwire::test_camera);
    add_row(QStringLiteral("Mic:"), mic_combo, hw_manager->mics, hw_manager->selected_mic,
            &Gloamwire::update_mic_selection, &Gloamwire::test_microphone);
    add_row(QStringLiteral("Speaker:"), speaker_combo, hw_manager->speakers, hw_manager->selected_speaker,
            &Gloamwire::update_speaker_selection, &Gloamwire::test_speaker);
    echo_checkbox = new QCheckBox(QStringLiteral("Echo cancellation"));
    echo_checkbox->setToolTip(QStringLiteral("Removes the peer's voice coming back through your "
                                             "speaker and microphone, and steady background noise"));
    echo_checkbox->setChecked(_settings->value(SETTING_ECHO_CANCELLATION, true).toBool());
    connect(echo_checkbox, &QCheckBox::toggled, this, &Gloamwire::update_echo_cancellation);
    devices_layout->addWidget(echo_checkbox, row++, 0, 1, 3);
    devices_layout->addWidget(self_view_checkbox, row, 0, 1, 3);
    config_layout->addWidget(devices);

    config_layout->addWidget(new QLabel(QStringLiteral("Active Peer:")));
    peer_list = new QListWidget();
    peer_list->addItem(QStringLiteral("(not connected)"));
    config_layout->addWidget(peer_list);
    config_layout->addWidget(_create_security_box());
    splitter->addWidget(config_area);

    splitter->setSizes({760, 320});
    return page;
}

void Gloamwire::_fit_toggles() {
    fit_both_texts(mic_toggle, QStringLiteral("🎙️  Unmute"));
    fit_both_texts(cam_toggle, QStringLiteral("📷  Start Video"));
}

void Gloamwire::update_peer_list_display() {
    peer_list->clear();
    if (_call->socket()) {
        peer_list->addItem(QStringLiteral("👤  %1  (connected)").arg(peer_nickname));
    } else {
        peer_list->addItem(QStringLiteral("(not connected)"));
    }
    // Also run when the peer's nickname arrives.
    if (video_display) video_display->set_peer_name(_peer_label());
}

QString Gloamwire::_peer_label() const {
    // "Peer" stands in until the peer names itself; an inbound caller's port is a temporary one.
    if (peer_nickname != QLatin1String("Peer")) return peer_nickname;
    return _call->peer().section(QLatin1Char(':'), 0, 0);
}

void Gloamwire::_note_camera_choice() {
    const QString note = QStringLiteral("Status: Camera changed — restart call to pick up new device");
    _update_self_view();
    if (!media_streamer) return;
    if (hw_manager->selected_camera != media_streamer->selected_camera) {
        if (status_label->text() != note) _status_before_camera_note = status_label->text();
        status_label->setText(note);
    } else if (status_label->text() == note) {
        status_label->setText(_status_before_camera_note);
    }
}

// Takes effect from the sender's next block, so it can be tried during a call.
void Gloamwire::update_echo_cancellation(bool on) {
    _settings->setValue(SETTING_ECHO_CANCELLATION, on);
    _settings->sync();
    if (media_streamer) media_streamer->echo_cancellation = on;
}

void Gloamwire::_show_playout_delay() {
    const int delay = audio_playback ? audio_playback->playout_delay_ms.load() : -1;
    if (delay_label)
        delay_label->setText(delay >= 0 ? QStringLiteral("Delay: %1 ms").arg(delay)
                                        : QStringLiteral("Delay: —"));
}
