/*
 * Shows the user's own camera, from a preview between calls or from the streamer during one.
 * Pictures reach the widget by way of a shared mailbox: a scaler built on it signals when one is
 * ready, and _take_self_view_picture hands it to self_view. _update_self_view works out the whole
 * state afresh from the checkboxes, the call and the chosen camera, so it can be run after any
 * change to them. Once _stop_self_view has closed the mailbox, it returns at once.
 */
#include "ui/gloamwire.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>

#include "media/camera_preview.h"
#include "media/hardware_manager.h"
#include "media/media_streamer.h"
#include "media/self_view_feed.h"
#include "ui/self_view.h"
#include "ui/video_widget.h"

// Creates the widget, the checkbox and the mailbox, but no preview or scaler: _update_self_view
// starts those when needed. video_display must exist already, since it becomes the parent.
void Gloamwire::_build_self_view() {
    _self_view_mailbox = std::make_shared<SelfViewMailbox>();
    self_view = new SelfView(video_display);
    self_view_checkbox = new QCheckBox(QStringLiteral("Show self-view"));
    self_view_checkbox->setToolTip(
        QStringLiteral("Your own camera as the peer sees it, mirrored: in a corner "
                       "during a call, in place of the peer's picture between calls"));
    // Set before toggled is connected below, so restoring the stored choice neither writes it back
    // nor runs _update_self_view on a half-built window.
    self_view_checkbox->setChecked(_settings->value(SETTING_SELF_VIEW, true).toBool());
    // Shown by _update_self_view once there is a camera to show.
    self_view->hide();
    connect(self_view_checkbox, &QCheckBox::toggled, this, &Gloamwire::update_self_view_setting);
    // The scaler comes later than this connection and may go again, so it is looked up at each
    // resize.
    connect(self_view, &SelfView::resized, this, [this](QSize size) {
        if (_self_view_scaler) _self_view_scaler->set_view_size(size);
    });
}

void Gloamwire::update_self_view_setting(bool shown) {
    _settings->setValue(SETTING_SELF_VIEW, shown);
    _settings->sync();
    _update_self_view();
}

// In a call the streamer's camera decides; between calls a preview must exist and not be paused.
// It gates both the start of the scaler and each finished picture.
bool Gloamwire::_self_view_takes_frames() const {
    if (!self_view_checkbox->isChecked() || (cam_toggle && cam_toggle->isChecked())) return false;
    if (media_streamer) return media_streamer->selected_camera != NO_CAMERA;
    return _camera_preview && !_preview_paused;
}

// The steps depend on their order: an unwanted preview is stopped, the widget placed, a new
// preview started, then the scaler. The text comes last. As set_text drops the picture, the
// waiting texts are set only while no picture is up.
void Gloamwire::_update_self_view() {
    if (!self_view || !_self_view_mailbox || _self_view_mailbox->closed()) return;
    const bool shown = self_view_checkbox->isChecked();
    const bool in_call = media_streamer;
    const bool video_stopped = cam_toggle && cam_toggle->isChecked();
    // The sender keeps the camera it opened; between calls the choice is what the next call opens.
    const QString camera = in_call ? media_streamer->selected_camera : hw_manager->selected_camera;
    // Between calls the camera is on only while the user can look at it.
    const bool looked_at =
        isVisible() && tabs && tabs->currentWidget() && tabs->currentWidget()->isAncestorOf(video_display);
    const bool preview =
        shown && !in_call && !video_stopped && camera != NO_CAMERA && looked_at && !_preview_paused;

    // Also taken when another camera was chosen: the old preview goes here and, with
    // _camera_preview now empty, the block below opens the new one.
    if (!preview || (_camera_preview && _camera_preview->camera != camera)) _stop_preview();
    self_view->set_place(in_call ? SelfView::Place::Corner : SelfView::Place::Fill);
    // Without a camera there is nothing to check between calls: the peer's view keeps its place.
    const bool visible = shown && (in_call || camera != NO_CAMERA);
    self_view->setVisible(visible);
    if (visible) self_view->raise();
    _self_view_mailbox->accepting = shown && !video_stopped && camera != NO_CAMERA;

    if (preview && !_camera_preview) {
        // A new attempt starts without the last one's failure, which the text below would
        // otherwise go on showing.
        _preview_problem.clear();
        auto* camera_preview = new CameraPreview(camera, _self_view_mailbox);
        connect(camera_preview, &CameraPreview::failed, this, [this, camera_preview](const QString& why) {
            // A failure from a preview since stopped or replaced must not overwrite the current
            // one's text.
            if (camera_preview != _camera_preview.data()) return;
            _preview_problem = why;
            self_view->set_text(QStringLiteral("📷  Camera: %1").arg(why));
        });
        _camera_preview = camera_preview;
        camera_preview->start();
    }
    // Asked after the preview block, because between calls _self_view_takes_frames needs
    // _camera_preview to be set. The scaler is then kept across calls until _stop_self_view.
    if (_self_view_takes_frames() && !_self_view_scaler) {
        auto* scaler = new SelfViewScaler(_self_view_mailbox);
        connect(scaler, &SelfViewScaler::picture_ready, this, [this] { _take_self_view_picture(false); });
        scaler->set_view_size(self_view->size());
        _self_view_scaler = scaler;
        scaler->start();
    }
    if (_self_view_scaler) _self_view_scaler->set_view_size(self_view->size());

    // What the self-view says where it shows no picture: it shows what is sent.
    if (camera == NO_CAMERA)
        self_view->set_text(QStringLiteral("🚫  No camera — no picture is sent"));
    else if (video_stopped)
        self_view->set_text(in_call ? QStringLiteral("🚫  Video stopped — no picture is sent")
                                    : QStringLiteral("🚫  Video stopped — the next call sends no picture"));
    else if (!in_call && _preview_paused)
        self_view->set_text(QStringLiteral("📷  The camera test is using the camera"));
    else if (!in_call && !_preview_problem.isEmpty())
        self_view->set_text(QStringLiteral("📷  Camera: %1").arg(_preview_problem));
    else if (!self_view->has_frame())
        self_view->set_text(in_call || preview ? QStringLiteral("📷  Opening camera…")
                                               : QStringLiteral("📷  Your camera shows here"));
}

void Gloamwire::_take_self_view_picture(bool with_peer_frame) {
    SelfViewScaler* scaler = _self_view_scaler.data();
    if (!scaler) return;
    const QImage image = scaler->take_picture(with_peer_frame);
    // A picture scaled before a change (a stop, a move to the corner) is not shown after it.
    if (image.isNull() || !self_view || !_self_view_takes_frames()) return;
    // A picture scaled for the full view, say 640x480, is dropped once the view has shrunk to a
    // 160x120 corner. A smaller one passes, and is drawn centred.
    if (image.width() > self_view->width() || image.height() > self_view->height()) return;
    self_view->set_frame(image);
}

void Gloamwire::_stop_preview() {
    if (CameraPreview* camera_preview = _camera_preview.data()) {
        camera_preview->stop();
        _retire(camera_preview);
    }
    // With this empty, _self_view_takes_frames is false between calls, and a late failed signal no
    // longer matches.
    _camera_preview.clear();
}

void Gloamwire::_stop_self_view() {
    // Closed first, so that a later _update_self_view cannot start a preview or scaler again.
    if (_self_view_mailbox) _self_view_mailbox->close();
    _stop_preview();
    if (SelfViewScaler* scaler = _self_view_scaler.data()) {
        scaler->stop();
        _retire(scaler);
    }
    _self_view_scaler.clear();
}
