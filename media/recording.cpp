#include "app/gloamwire.h"

#include <opencv2/videoio.hpp>

void Gloamwire::VideoWriterDeleter::operator()(cv::VideoWriter* writer) const {
    delete writer;
}

// PLACEHOLDER: call recording.
void Gloamwire::toggle_recording(bool) {}

// The recording's part of the close sequence: a file being written is finished, and the
// gathered audio let go.
void Gloamwire::_release_recording() {
    if (is_recording && video_writer) {
        video_writer->release();
        video_writer.reset();
    }
    audio_recording_data.clear();
}
