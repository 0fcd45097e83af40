#pragma once

#include <functional>
#include <memory>
#include <optional>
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

class QCloseEvent;
class QComboBox;
class QImage;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTimer;
class QWidget;

class AddressLookup;
class AudioPlayback;
class FrameDecoder;
class HardwareManager;
class MediaStreamer;
class PacketWriter;
class PeerConnector;
class PeerSocket;
class RecordingMerge;
class RecordingSession;
class QThread;
class ServerListener;
class SocketListener;
class VideoWidget;

// The keys under which the window keeps what the next start restores.
inline constexpr char SETTING_GEOMETRY[] = "geometry";
inline constexpr char SETTING_NICKNAME[] = "nickname";
inline constexpr char SETTING_SERVER_PORT[] = "server_port";
inline constexpr char SETTING_SELECTED_CAMERA[] = "selected_camera";
inline constexpr char SETTING_SELECTED_MIC[] = "selected_mic";
inline constexpr char SETTING_SELECTED_SPEAKER[] = "selected_speaker";

// The one main window. Each subsystem defines its own methods in its own file and has its
// own section below. Handlers and widgets are public so that tests drive the window the way
// its own code does; internals are private, and tests reach them through GloamwireTestAccess.
class Gloamwire : public QMainWindow {
    Q_OBJECT
    friend struct GloamwireTestAccess;

    // MARK: - Frame: constructor, init_ui, menu bar, close sequence (app/gloamwire.cpp)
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

    std::unique_ptr<QSettings> settings;
    std::vector<QPointer<QThread>> _retired_threads;

    // MARK: - Theme and About box (app/theme.cpp)
public:
    void apply_dark_theme();
    void show_about();

    // MARK: - Connection tab, address line, Refresh IPs (call/connection_tab.cpp)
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
    QStringList local_ips;
    QPointer<AddressLookup> _address_lookup;

    // MARK: - Chat tab, messages, nicknames (call/chat.cpp)
public:
    QWidget* create_chat_tab();
    void send_message();
    void handle_incoming_message(const QByteArray& data);
    void set_nickname();
    void handle_incoming_nickname(const QByteArray& data);

    QString local_nickname;
    QString peer_nickname;
    QTextEdit* chat_history = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;

    // MARK: - Call lifecycle: listening, calling, hanging up (call/call_lifecycle.cpp)
public:
    void start_server();
    void restart_server();
    void connect_to_peer();
    void disconnect_peer();
    void on_connection_lost(const QString& reason);

    int server_port = 0;
    // Shared with the call's reader and sender, which may still be inside a read or send
    // when the window lets go of the connection.
    std::shared_ptr<PeerSocket> current_peer_socket;
    // Thread objects delete themselves once their thread has finished; QPointer notices.
    QPointer<ServerListener> server_listener;

private:
    // Whether the call's reader is told to stop, or is the one reporting the loss and so
    // ending by itself.
    enum class ReaderEnd { STOP, ENDING_BY_ITSELF };

    void _on_connected(PeerConnector* connector, std::shared_ptr<PeerSocket> peer_socket,
                       const QString& peer_addr);
    void _on_connect_failed(PeerConnector* connector, const QString& status);
    bool _cancel_connecting();
    void _finalize_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);
    void _teardown_connection();
    void _release_connection(ReaderEnd reader_end);
    void _reset_ui_to_idle();
    void _on_reader_lost(SocketListener* reader, const QString& reason);
    void _handle_peer_data(const std::function<void()>& handle);
    QString _listening_status() const;

    QPointer<SocketListener> listener_thread;
    // The call's writer of CHAT and NICKNAME packets, so the GUI thread never sends itself.
    QPointer<PacketWriter> _packet_writer;
    // The outbound connect under way (state Connecting), if any.
    QPointer<PeerConnector> _connector;

    // MARK: - Incoming calls: screening, ringing, admission (call/incoming_calls.cpp)
public:
    void handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket);

private:
    void _prepare_ring_timer();
    // Inbound calls ring until the user answers; the self-test's own connection does not.
    void _ring_incoming_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);
    void _answer_ringing_call(bool accept);
    void _admit_inbound_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);

    // An inbound caller waits here, unanswered, until the user accepts or declines.
    std::shared_ptr<PeerSocket> _ringing_socket;
    QString _ringing_peer;
    QString _status_before_ring;
    QPointer<QMessageBox> _incoming_prompt;
    QTimer* _ring_timer = nullptr; // single shot, 30 s
    // Local port of this process's own self-test connection (0: none), admitted without ringing.
    int _selftest_local_port = 0;

    // MARK: - Meeting Room tab, Active Peer list (media/meeting_tab.cpp)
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

    // MARK: - Device test boxes (media/device_tests.cpp)
public:
    void test_camera();
    void test_microphone();
    void test_speaker();
    void test_all_hardware();

    // MARK: - Start-up detection and device selection (media/device_detection.cpp)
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

    // MARK: - Call media: sender, player, incoming media, Mute / Stop Video (media/call_media.cpp)
public:
    void start_media_stream();
    void stop_media_stream();
    void handle_incoming_media(const QByteArray& data);
    void update_mic_indicator(bool muted);
    void update_video_indicator(bool stopped);

    QPointer<MediaStreamer> media_streamer;
    QPointer<AudioPlayback> audio_playback;

private:
    void _paint_pending_frame();
    void _take_incoming_media(SocketListener& reader);
    void _submit_frame(QByteArray jpeg);

    std::optional<QPixmap> _pending_frame;
    QPointer<FrameDecoder> _frame_decoder;
    QTimer* _frame_timer = nullptr;

    // MARK: - Call recording (media/recording.cpp)
public:
    void toggle_recording(bool checked);

private:
    // Defined beside the recording code, the one place that sees the recording's files.
    struct RecordingDeleter {
        void operator()(RecordingSession* session) const;
    };
    using RecordingPtr = std::unique_ptr<RecordingSession, RecordingDeleter>;

    void _release_recording();
    // False for a chunk that is dropped rather than played.
    bool _record_audio(QByteArrayView chunk);
    void _record_frame(const QImage& image);
    void _end_recording_with_call();
    void _save_recording(RecordingPtr session, qint64 ended_at);
    void _on_merge_done(RecordingMerge* merge, int outcome, const QString& error);
    void _show_recording_box(const QString& text);
    void _reset_record_button();
    qint64 _recording_now() const;

    bool is_recording = false;
    QString recording_filename;
    QString audio_recording_filename;
    // The running recording's files; audio and video are written as they arrive.
    RecordingPtr _recording;
    // A recording cut short by the end of its call, saved once the teardown is over.
    RecordingPtr _ended_recording;
    qint64 _ended_at = 0;
    QElapsedTimer _recording_clock;
    QTimer* _recording_timer = nullptr;
    QPointer<QMessageBox> _recording_box;
    int _merge_limit_ms = 30000;

    // MARK: - Diagnostics tab and Winsock repair (diag/diagnostics_tab.cpp)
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
};
