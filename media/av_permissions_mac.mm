#include "media/av_permissions.h"

#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>

#include <QCoreApplication>
#include <QTimer>

#include "base/log.h"

namespace {

// Completion handlers run on a thread of the system's choosing; the rest of start-up belongs
// on the GUI thread.
void post_to_gui(const std::function<void()>& on_complete) {
    QTimer::singleShot(0, QCoreApplication::instance(), on_complete);
}

bool needs_request(AVMediaType media) {
    return [AVCaptureDevice authorizationStatusForMediaType:media] == AVAuthorizationStatusNotDetermined;
}

} // namespace

void request_macos_av_permissions(std::function<void()> on_complete) {
    if (NSClassFromString(@"AVCaptureDevice") == nil) {
        log_line(
            QStringLiteral("⚠ AVFoundation not available — skipping camera/microphone permission request"));
        on_complete();
        return;
    }
    const bool camera_needed = needs_request(AVMediaTypeVideo);
    const bool mic_needed = needs_request(AVMediaTypeAudio);
    if (!camera_needed && !mic_needed) {
        on_complete();
        return;
    }

    // One prompt at a time: the microphone is asked only after the camera has been answered.
    void (^after_mic)(BOOL) = ^(BOOL) {
      post_to_gui(on_complete);
    };
    if (camera_needed) {
        void (^after_cam)(BOOL) = ^(BOOL) {
          if (mic_needed) {
              [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio completionHandler:after_mic];
          } else {
              post_to_gui(on_complete);
          }
        };
        [AVCaptureDevice requestAccessForMediaType:AVMediaTypeVideo completionHandler:after_cam];
    } else {
        [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio completionHandler:after_mic];
    }
}
