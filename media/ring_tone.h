#pragma once

#include <atomic>
#include <vector>

#include <QString>
#include <QThread>

class HardwareManager;

// The ring of an incoming call: two short bursts of 440 Hz and 480 Hz together every two
// seconds, on the selected speaker by the player's device rule, until stop(). Deletes itself
// once its thread has finished.
class RingTone : public QThread {
    Q_OBJECT

public:
    static constexpr int RATE = 48000;
    static constexpr int CYCLE_FRAMES = 2 * RATE;

    // Takes the selection now, on the GUI thread.
    explicit RingTone(const HardwareManager* hw_manager, QObject* parent = nullptr);
    // Ends the ring within one short write; never waits.
    void stop();

    // One cycle of the ring: the bursts, then silence.
    static std::vector<float> cycle();

protected:
    void run() override;

private:
    QString _speaker;
    bool _no_speaker = false;
    std::atomic<bool> _running{true};
};
