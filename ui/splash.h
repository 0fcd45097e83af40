#pragma once

#include <memory>

#include <QImage>
#include <QSplashScreen>
#include <QStringList>

// The picture the splash shows: splash.png from the resources fitted into 800 x 600, or a
// dark one drawn here, with the title, the maker and (only without the file) the face art.
// Throws when painting fails; create_splash reports that.
QImage splash_picture();

// The splash, or none when its picture could not be made ("Splash error: ..." on stdout).
std::unique_ptr<QSplashScreen> create_splash();

// The nine start-up messages, in the order they are shown.
QStringList splash_messages();

// Shows each message in turn, interval_ms apart, keeping the splash painted meanwhile.
void play_splash_messages(QSplashScreen& splash, int interval_ms = 500);
