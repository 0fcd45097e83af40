#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTimer;
class QWidget;

namespace cv {
class VideoWriter;
}

class AudioPlayback;
class HardwareManager;
class MediaStreamer;
class PeerSocket;
class ServerListener;
class SocketListener;
class VideoWidget;

// The one main window. Each subsystem defines its own methods in its own file:
//   app/gloamwire.cpp         constructor, init_ui, menu bar, close sequence
//   app/theme.cpp             dark theme, About box
//   call/connection_tab.cpp   Connection tab, address line, Refresh IPs
//   call/chat.cpp             Chat tab, messages, nicknames
//   call/call_lifecycle.cpp   listening, screening, ringing, calling, hanging up
//   media/meeting_tab.cpp     Meeting Room tab, Active Peer list
//   media/device_tests.cpp    device test boxes
//   media/device_detection.cpp start-up detection and device selection
//   media/call_media.cpp      a call's sender and player, incoming media, Mute / Stop Video
//   media/recording.cpp       call recording
//   diag/diagnostics_tab.cpp  Diagnostics tab and Winsock repair
class Gloamwire : public QMainWindow {
    Q_OBJECT

public:
    Gloamwire();
    ~Gloamwire() override;

    // --- application shell --------------------------------------------------------------
    void create_menu_bar();
    void init_ui();
    void apply_dark_theme();
    void show_about();

    // --- Connection tab ----------------------------------------------------------------
    QWidget* create_connection_tab();
    void refresh_local_ips();

    // --- chat and nicknames ------------------------------------------------------------
    QWidget* create_chat_tab();
    void send_message();
    void handle_incoming_message(const QByteArray& data);
    void set_nickname();
    void handle_incoming_nickname(const QByteArray& data);

    // --- call lifecycle ----------------------------------------------------------------
    void start_server();
    void restart_server();
    void handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket);
    void connect_to_peer();
    void _finalize_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);
    void _teardown_connection();
    void disconnect_peer();
    void on_connection_lost(const QString& reason);
    void _reset_ui_to_idle();
    // Inbound calls ring until the user answers; the self-test's own connection does not.
    void _ring_incoming_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);
    void _answer_ringing_call(bool accept);
    void _admit_inbound_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);
    void _on_reader_lost(SocketListener* reader, const QString& reason);

    // --- Meeting Room tab --------------------------------------------------------------
    QWidget* create_meeting_tab();
    void update_peer_list_display();

    // --- devices -----------------------------------------------------------------------
    void test_camera();
    void test_microphone();
    void test_speaker();
    void test_all_hardware();
    void _detect_hardware_deferred();
    void _run_hardware_detection();
    void update_camera_selection(int index);
    void update_mic_selection(int index);
    void update_speaker_selection(int index);

    // --- call media --------------------------------------------------------------------
    void start_media_stream();
    void stop_media_stream();
    void _paint_pending_frame();
    void handle_incoming_media(const QByteArray& data);
    void update_mic_indicator(bool muted);
    void update_video_indicator(bool stopped);

    // --- recording ---------------------------------------------------------------------
    void toggle_recording(bool checked);

    // --- diagnostics -------------------------------------------------------------------
    QWidget* create_diagnostics_tab();
    void run_self_test();
    void run_reach_test();
    void refresh_netinfo();
    void repair_winsock();

protected:
    void closeEvent(QCloseEvent* event) override;

public:
    // Fields, in the order the constructor sets them. Public so that tests can drive the
    // window the way its own handlers do.
    std::unique_ptr<QSettings> settings;
    QString local_nickname;
    int server_port = 0;
    std::optional<QString> _saved_camera;
    std::optional<QString> _saved_mic;
    std::optional<QString> _saved_speaker;
    std::unique_ptr<HardwareManager> hw_manager;
    QStringList local_ips;
    QString peer_nickname;
    // Shared with the call's reader and sender, which may still be inside a read or send
    // when the window lets go of the connection.
    std::shared_ptr<PeerSocket> current_peer_socket;
    // Thread objects delete themselves once their thread has finished; QPointer notices.
    QPointer<ServerListener> server_listener;
    QPointer<SocketListener> listener_thread;
    QPointer<MediaStreamer> media_streamer;
    QPointer<AudioPlayback> audio_playback;
    bool is_recording = false;
    std::unique_ptr<cv::VideoWriter> video_writer;
    QString recording_filename;
    QString audio_recording_filename;
    std::vector<std::vector<float>> audio_recording_data;
    std::optional<QPixmap> _pending_frame;
    QTimer* _frame_timer = nullptr;

    // Widgets, in the order they are created.
    QTabWidget* tabs = nullptr;
    QLabel* local_ip_label = nullptr;
    QLineEdit* port_input = nullptr;
    QLineEdit* nickname_input = nullptr;
    QLineEdit* peer_ip_input = nullptr;
    QLineEdit* peer_port_input = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* disconnect_button = nullptr;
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
    QTextEdit* chat_history = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;
    QLabel* selftest_result = nullptr;
    QLabel* reach_result = nullptr;
    QLabel* netinfo_label = nullptr;
    QLabel* winsock_result = nullptr;
    QLabel* status_label = nullptr;

    // --- call lifecycle: ringing ---------------------------------------------------------
    // An inbound caller waits here, unanswered, until the user accepts or declines.
    std::shared_ptr<PeerSocket> _ringing_socket;
    QString _ringing_peer;
    QString _status_before_ring;
    QPointer<QMessageBox> _incoming_prompt;
    QTimer* _ring_timer = nullptr; // single shot, 30 s
    // Local port of this process's own self-test connection (0: none), admitted without ringing.
    int _selftest_local_port = 0;
};
