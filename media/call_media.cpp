#include "app/gloamwire.h"

// PLACEHOLDER: a call's media.
void Gloamwire::start_media_stream() {}
void Gloamwire::stop_media_stream() {}
void Gloamwire::_paint_pending_frame() {}
void Gloamwire::handle_incoming_media(const QByteArray&) {}
void Gloamwire::update_mic_indicator(bool) {}
void Gloamwire::update_video_indicator(bool) {}
