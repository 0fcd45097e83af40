#pragma once

#include <QStringList>

// The names Windows gives its video capture devices, in DirectShow's order (the order of the
// indices OpenCV opens), asked of DirectShow's device enumerator directly. Empty when there is
// none or COM cannot be used.
QStringList directshow_camera_names();
