#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTime>

#include "call/call_session.h"
#include "call/recent_peers.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QImage;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPushButton;
class QSlider;
class QToolButton;
class QTabWidget;
class QTextEdit;
class QTimer;
class QWidget;

namespace glw {
class OpusVoiceDecoder;
}
class AddressLookup;
class AudioPlayback;
class CameraPreview;
class LevelMeter;
class SelfView;
class SelfViewMailbox;
class SelfViewScaler;
class FrameDecoder;
class HardwareManager;
class MediaStreamer;
class PeerSocket;
class PortTest;
class RecordingMerge;
struct RecordingOutcome;
class RecordingWriter;
class QThread;
class RingTone;
class ServerListener;
class SocketListener;
class VideoWidget;
class WinsockShell;

// The keys under which the window keeps what the next start restores.
inline constexpr char SETTING_GEOMETRY[] = "geometry";
inline constexpr char SETTING_NICKNAME[] = "nickname";
inline constexpr char SETTING_SERVER_PORT[] = "server_port";
inline constexpr char SETTING_SELECTED_CAMERA[] = "selected_camera";
inline constexpr char SETTING_SELECTED_MIC[] = "selected_mic";
inline constexpr char SETTING_SELECTED_SPEAKER[] = "selected_speaker";
inline constexpr char SETTING_ECHO_CANCELLATION[] = "echo_cancellation";
inline constexpr char SETTING_SELF_VIEW[] = "self_view";
inline constexpr char SETTING_SPEAKER_VOLUME[] = "speaker_volume";

// The one main window. Each subsystem defines its own methods in its own file and has its
// own section below. Handlers and widgets are public so that tests drive the window the way
// its own code does; internals are private, and tests reach them through GloamwireTestAccess.
class Gloamwire : public QMainWindow {
    Q_OBJECT
    friend struct GloamwireTestAccess;

    // MARK: - Frame: constructor, init_ui, menu bar, close sequence (ui/gloamwire_frame.cpp)
public:
    Gloamwire();
    ~Gloamwire() override;

    void create_menu_bar();
    void init_ui();

    QTabWidget* tabs = nullptr;
    QLabel* status_label = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // A worker thread the window has let go of: it ends by itself (its connection is shut down)
    // and deletes itself; the close sequence gives the stragglers a bounded wait.
    void _retire(QThread* thread);
    void _wait_for_retired_threads(int limit_ms);

    std::unique_ptr<QSettings> _settings;
    std::vector<QPointer<QThread>> _retired_threads;

    // Asks the desktop to draw the user's eye to the window (a ring, a message while it is in
    // the background): QApplication::alert for `ms`, 0 until the window is activated. Tests
    // put a hook of their own here to see the request, which no test platform records.
    std::function<void(int ms)> _ask_attention;

    // MARK: - Theme and About box (ui/theme.cpp)
public:
    void apply_dark_theme();
    void show_about();

    // MARK: - Connection tab, address line, Refresh IPs (ui/gloamwire_connection.cpp)
public:
    QWidget* create_connection_tab();
    void refresh_local_ips();

    QLineEdit* port_input = nullptr;
    QLineEdit* nickname_input = nullptr;
    QLineEdit* peer_ip_input = nullptr;
    QLineEdit* peer_port_input = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* disconnect_button = nullptr;
    QLabel* local_ip_label = nullptr;

private:
    QStringList _local_ips;
    QPointer<AddressLookup> _address_lookup;

    // MARK: - Chat tab, messages, nicknames (ui/gloamwire_chat.cpp)
public:
    QWidget* create_chat_tab();
    void send_message();
    void handle_incoming_message(const QByteArray& data);
    void set_nickname();
    void handle_incoming_nickname(const QByteArray& data);

    // A line of our own or of the call's events: shown at once, unless peer lines that came
    // before it still wait, then right after them, so the history keeps the order things happened.
    void append_chat_line(const QString& line);

    QString local_nickname;
    QString peer_nickname;
    QTextEdit* chat_history = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;

private:
    // What the peer sends waits here as shown text, and is drawn in one edit every CHAT_FLUSH_MS
    // at most, so a flood costs a few redraws a second. The queue never holds more than the
    // history keeps.
    struct PendingChatLine {
        QString nickname; // a peer line's name as it was when the line came
        QString text;     // a peer line's text, or a whole line's markup
        bool markup = false;
        QTime at; // when a peer line came
        qsizetype shown_size() const;
    };
    void _queue_chat_line(PendingChatLine line);
    // Peer lines start the timer's gathering; ours and the call's events only keep their place.
    void _queue_peer_line(PendingChatLine line);
    void _flush_chat_lines();
    void _trim_chat_history();
    static constexpr int CHAT_FLUSH_MS = 200;
    std::deque<PendingChatLine> _chat_queue;
    qsizetype _chat_queue_chars = 0;
    QTimer* _chat_timer = nullptr;

    // The peer has sent a name this call, so the call's texts can use it ("Peer" may be one).
    bool _peer_nickname_known = false;

    // Messages that came while another tab was shown, counted in the Chat tab's title until
    // it is shown; the window asks for attention when it is in the background.
    int _unread_chat = 0;
    void _note_chat_arrival();
    void _show_chat_title();

    // MARK: - Calls: listening, calling, ringing, hanging up (ui/gloamwire_calls.cpp)
public:
    void start_server();
    void restart_server();
    void connect_to_peer();
    void disconnect_peer();
    void on_connection_lost(const QString& reason);

    int server_port = 0;
    // Thread objects delete themselves once their thread has finished; QPointer notices.
    QPointer<ServerListener> server_listener;

private:
    // The call itself: its state, its socket, reader and writer; the window draws what it says.
    void _create_call_session();
    void _on_calling(const QString& peer);
    void _on_connect_failed(const QString& peer, SocketErrorKind kind, const QString& message);
    void _show_call();
    void _on_call_ended(CallSession::End end, const QString& reason);
    void _show_loss(const QString& reason);
    void _reset_ui_to_idle();
    void _handle_peer_data(const std::function<void()>& handle);
    QString _listening_status() const;
    // The call's peer as its texts name it: nickname and host once the name is known.
    QString _peer_text() const;
    // The status of an idle window: listening, or why it cannot.
    QString _idle_status() const;

    CallSession* _call = nullptr;
    QString _listen_failure; // the failure status of the current listener, if its bind failed

    // Incoming calls: the ring, its prompt and tone, the callers waiting behind it.
public:
    // nickname: the caller's first NICKNAME payload, which screening has seen whole and left
    // unread for the reader.
    void handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket, const QByteArray& nickname = {});

private:
    void _on_ring_started(const QString& caller);
    void _on_ring_caller_named(const QString& before, const QString& after);
    void _on_ring_ended(CallSession::RingEnd end, const QString& caller);
    void _stop_ringing();
    void _show_waiting_calls();

    // The caller, then the call's protection and any warning about the caller's key.
    QString _ringing_prompt_text(const QString& caller) const;
    void _on_ring_security();

    QString _status_before_ring;
    QPointer<QMessageBox> _incoming_prompt;
    QPointer<QPushButton> _ringing_accept;
    QPointer<RingTone> _ring_tone;
    QTimer* _alert_timer = nullptr; // asks for attention again with every ring

    // MARK: - Call protection: keys, fingerprint, verified peers (ui/gloamwire_security.cpp)
public:
    // The Meeting Room's line for the call's protection, and the button that remembers the
    // peer's key once the two people have compared the fingerprint.
    QLabel* security_label = nullptr;
    QPushButton* verify_button = nullptr;
    void mark_peer_verified();

private:
    // The key is the session's; the window only says when there is none.
    void _load_identity();
    static QString _security_text(const CallSession::Security& security);
    // The answered call's status line: its peer, its protection and how long it has run.
    QString _call_active_status(qint64 ms) const;
    void _show_security();
    void _on_call_refused(const QString& event);
    void _on_caller_refused(const QString& event);
    QWidget* _create_security_box();

    // MARK: - Meeting Room tab, Active Peer list (ui/gloamwire_meeting.cpp)
public:
    QWidget* create_meeting_tab();
    void update_peer_list_display();

    VideoWidget* video_display = nullptr;
    QLabel* video_status_label = nullptr;
    QLabel* mic_status_label = nullptr;
    QPushButton* mic_toggle = nullptr;
    QPushButton* cam_toggle = nullptr;
    QPushButton* record_button = nullptr;
    QComboBox* camera_combo = nullptr;
    QComboBox* mic_combo = nullptr;
    QComboBox* speaker_combo = nullptr;
    QListWidget* peer_list = nullptr;
    // Echo cancellation and noise suppression of the microphone, kept in the settings.
    QCheckBox* echo_checkbox = nullptr;
    void update_echo_cancellation(bool on);
    // The call's measured playout delay, refreshed once a second during a call.
    QLabel* delay_label = nullptr;
    QTimer* _delay_timer = nullptr;
    void _show_playout_delay();

private:
    // The peer as the view and the indicators name it: its nickname once it has sent one,
    // else its address.
    QString _peer_label() const;
    // Called on every camera choice: during a call the sender keeps the camera it opened, and
    // the status says so only while the choice differs from it.
    void _note_camera_choice();
    QString _status_before_camera_note;

private:
    // Once the theme is applied: the toggles' widths fit both of their texts.
    void _fit_toggles();

    // MARK: - Device test boxes (ui/gloamwire_device_tests.cpp)
public:
    void test_camera();
    void test_microphone();
    void test_speaker();
    void test_all_hardware();

private:
    // The three tests, or one of them alone.
    void _run_device_tests(const QString& title, bool camera, bool mic, bool speaker);

    // A device thread in flight, if any; a window closed meanwhile waits for it as it goes, but
    // not for a device that does not answer: that thread is left to finish and delete itself.
    struct ThreadWait {
        static constexpr int LIMIT_MS = 3000;
        QPointer<QThread> thread;
        ~ThreadWait();
    };
    ThreadWait _device_test;

    // MARK: - Start-up detection and device selection (ui/gloamwire_devices.cpp)
public:
    void update_camera_selection(int index);
    void update_mic_selection(int index);
    void update_speaker_selection(int index);

    std::unique_ptr<HardwareManager> hw_manager;

private:
    void _detect_hardware_deferred();
    void _run_hardware_detection();

    // The choices of the last session, read from the settings by the constructor.
    std::optional<QString> _saved_camera;
    std::optional<QString> _saved_mic;
    std::optional<QString> _saved_speaker;
    // The deferred detection has run (whatever it found).
    bool _devices_detected = false;

    void _store_device_choices();
    void _take_detected_devices(const QStringList& cameras, const QStringList& mics,
                                const QStringList& speakers, const QString& default_mic,
                                const QString& default_speaker);
    ThreadWait _detection;

    // MARK: - Call media: sender, player, incoming media, Mute / Stop Video (ui/gloamwire_media.cpp)
public:
    void start_media_stream();
    void stop_media_stream();
    void handle_incoming_media(const QByteArray& data);
    void update_mic_indicator(bool muted);
    void update_video_indicator(bool stopped);

    QPointer<MediaStreamer> media_streamer;
    QPointer<AudioPlayback> audio_playback;
    // "Voice: Opus 28 kbit/s · picture quality 45 · …", what the link asks of the sender now.
    QString link_figures_text() const;

private:
    // An Opus chunk from the peer: decoded for a running recording, played by the player.
    void _take_opus(QByteArrayView chunk);
    // The recording's own decoder; the player's belongs to its consumer.
    std::shared_ptr<glw::OpusVoiceDecoder> _recording_voice;
    QPushButton* link_button = nullptr;
    // The two indicator lines say what this side sends: nothing between calls.
    void _show_send_state();
    void _paint_pending_frame();
    void _take_incoming_media(SocketListener& reader);
    // While a call plays, the reader hands frames straight to the decoder, and audio to the
    // player unless a recording needs it, so media alone never wake this thread; what a
    // recording takes comes through here. Called whenever one of those changes;
    // _unroute_media() before the player or the decoder goes.
    void _update_media_route();
    void _unroute_media();
    FrameDecoder* _call_frame_decoder();
    QSize _decoder_view() const;
    QPointer<SocketListener> _media_routed_from;
    bool _audio_routed = false;
    void _submit_frame(QByteArray jpeg);

    // A decoded frame is painted at once, or FRAME_PAINT_MS after the last paint if that is
    // later: at most one frame per 30 ms reaches the view, and the single-shot timer is
    // started by a frame's arrival, so a call wakes this thread only for frames.
    void _schedule_paint();
    static constexpr int FRAME_PAINT_MS = 30;

    std::optional<QImage> _pending_frame;
    QPointer<FrameDecoder> _frame_decoder;
    QTimer* _frame_timer = nullptr;
    QElapsedTimer _last_paint;
    bool _paced_painting = false; // while a call's media run

    // MARK: - Call recording (ui/gloamwire_recording.cpp)
public:
    void toggle_recording(bool checked);

private:
    void _release_recording();
    // False for a chunk that is dropped rather than played.
    bool _record_audio(QByteArrayView chunk);
    void _record_frame(const QImage& image);
    void _end_recording_with_call();
    // Asks the running recording's writer to complete its files; the outcome comes back to
    // _on_recording_written, and the writer is kept in _finishing_recordings until then.
    void _finish_recorder();
    void _on_recording_written(RecordingWriter* writer, const RecordingOutcome& outcome);
    void _save_recording(const RecordingOutcome& outcome);
    void _on_merge_done(RecordingMerge* merge, int outcome, const QString& error);
    void _show_recording_box(const QString& text);
    void _reset_record_button();
    qint64 _recording_now() const;
    // "Status: 🔴  Recording — 00:12", once a second while the status line shows it.
    void _show_recording_time();
    void _stop_recording_timers();
    // The free space below which a recording stops by itself, for this and later recordings.
    void _set_recording_free_floor(qint64 bytes);

    bool _is_recording = false;
    QString _recording_filename;
    QString _audio_recording_filename;
    // The running recording's writer thread: audio and video are written as they arrive.
    QPointer<RecordingWriter> _recorder;
    // Recordings stopped or cut short by their call, until their files are complete.
    std::vector<QPointer<RecordingWriter>> _finishing_recordings;
    QElapsedTimer _recording_clock;
    QTimer* _recording_status_timer = nullptr;
    QPointer<QMessageBox> _recording_box;
    int _merge_limit_ms = 30000;
    qint64 _recording_free_floor = 64LL << 20;
    // How long closing the window waits for recordings' files to be completed.
    static constexpr int RECORDING_CLOSE_WAIT_MS = 3000;

    // MARK: - Call time and recent peers (ui/gloamwire_recent.cpp)
public:
    // Puts the newest recent peer in the Peer IP and port fields and calls it.
    void call_again();
    // Takes the entry at `index` off the recent peers.
    void forget_peer(int index);

    // Offers the recent peers: a menu beside the Peer IP field ("Call again", each peer, and
    // a way to forget one); the field itself completes their addresses.
    QToolButton* recent_button = nullptr;
    RecentPeers recent_peers;

private:
    void _setup_recent_peers(); // by create_connection_tab, once the peer fields exist
    void _rebuild_recent_offers();
    void _store_recent_peers();
    void _use_recent_peer(const RecentPeer& peer);
    // By _show_call: the call is answered, so its clock starts and its peer is noted.
    void _note_call_answered();
    // By handle_incoming_nickname: the recent entry takes the name.
    void _note_recent_name(const QString& name);
    // An end-of-call event with the length of the call that ran, if one did; stops its clock.
    QString _ended_event(const QString& event);
    void _show_call_time();

    QElapsedTimer _call_clock; // valid from the answer to the end of a call
    QTimer* _call_time_timer = nullptr;
    // The port an outbound call dialled; an inbound caller is offered again on our own port.
    std::optional<int> _dialled_port;

    // MARK: - Self-view, levels and speaker volume (ui/gloamwire_self_view.cpp, ui/gloamwire_levels.cpp)
public:
    void update_self_view_setting(bool shown);
    void update_speaker_volume(int percent);

    SelfView* self_view = nullptr;
    QCheckBox* self_view_checkbox = nullptr;
    LevelMeter* mic_meter = nullptr;
    LevelMeter* peer_meter = nullptr;
    QSlider* volume_slider = nullptr;

private:
    // By create_meeting_tab: the self-view over the peer's view, and the row of meters and volume.
    void _build_self_view();
    QWidget* _build_levels_row();
    // Chooses what the self-view shows and where its frames come from: the call's sender, the
    // preview between calls while the Meeting Room is shown, or nothing; run on every change
    // of call, camera, tab or toggle.
    void _update_self_view();
    void _stop_preview();
    void _stop_self_view();
    // Shows the scaler's newest picture, if one waits; with the peer's frame, in its paint.
    void _take_self_view_picture(bool with_peer_frame);
    bool _self_view_takes_frames() const;
    std::shared_ptr<SelfViewMailbox> _self_view_mailbox;
    QPointer<SelfViewScaler> _self_view_scaler;
    QPointer<CameraPreview> _camera_preview;
    QString _preview_problem;     // why the preview's camera gave no picture, if it did not
    bool _preview_paused = false; // a camera test holds the camera

    // The meters read what the sender and the player last measured, a few times a second, while
    // a call's media or a microphone test run; nothing runs between them.
    void _update_level_timer();
    void _show_levels_with_frame();
    void _show_levels();
    QTimer* _level_timer = nullptr;
    float _test_mic_level = 0.0f;
    bool _mic_test_running = false;

    // MARK: - Diagnostics tab and Winsock repair (ui/gloamwire_diagnostics.cpp)
public:
    QWidget* create_diagnostics_tab();
    void run_self_test();
    void run_reach_test();
    void refresh_netinfo();
    void repair_winsock();

    QLabel* selftest_result = nullptr;
    QLabel* reach_result = nullptr;
    QLabel* netinfo_label = nullptr;
    QLabel* winsock_result = nullptr;
    QPushButton* selftest_button = nullptr;
    QPushButton* reach_button = nullptr;
    QPushButton* winsock_button = nullptr;
    QWidget* winsock_group = nullptr;
    // The platform's shell for the repair, none off Windows; tests put a stand-in here.
    std::shared_ptr<WinsockShell> winsock_shell;

private:
    bool _server_listening() const;
    void _show_netinfo();
    void _on_winsock_launched(long long code);
    void _end_winsock_repair(const QString& result);

    // The tests under way; each disables its button until it reports.
    QPointer<PortTest> _selftest_run;
    QPointer<PortTest> _reach_run;
    QPointer<AddressLookup> _netinfo_lookup;
    // The panel's own address list; none until its first lookup answers.
    std::optional<QStringList> _netinfo_ips;
    QPointer<QMessageBox> _winsock_prompt;
};
