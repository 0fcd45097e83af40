#include "ui/gloamwire.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QFont>
#include <QLabel>
#include <QMenuBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "base/constants.h"
#include "base/platform.h"
#include "media/hardware_manager.h"
#include "net/server_listener.h"
#include "ui/resources.h"
#include "ui/symbol_fonts.h"

Gloamwire::Gloamwire()
    : QMainWindow(nullptr) {
    setWindowTitle(APP_NAME + " v" + APP_VERSION);
    platform::set_app_user_model_id(ORG_NAME + "." + APP_NAME + "." + APP_VERSION);
    if (const QIcon icon = load_app_icon(); !icon.isNull()) setWindowIcon(icon);

    // The default format, not the (organisation, application) constructor's fixed native one:
    // Linux's file either way, and on Windows the tests can keep out of the registry.
    _settings =
        std::make_unique<QSettings>(QSettings::defaultFormat(), QSettings::UserScope, ORG_NAME, APP_NAME);
    if (const QByteArray geometry = _settings->value(SETTING_GEOMETRY).toByteArray(); !geometry.isEmpty()) {
        restoreGeometry(geometry);
    } else {
        setGeometry(100, 100, 1150, 780);
    }
    setMinimumSize(900, 650);

    local_nickname = _settings->value(SETTING_NICKNAME, QStringLiteral("Anonymous")).toString();
    bool port_ok = false;
    server_port = _settings->value(SETTING_SERVER_PORT, DEFAULT_PORT).toInt(&port_ok);
    if (!port_ok) server_port = DEFAULT_PORT;
    for (auto [key, field] :
         {std::pair{SETTING_SELECTED_CAMERA, &_saved_camera}, std::pair{SETTING_SELECTED_MIC, &_saved_mic},
          std::pair{SETTING_SELECTED_SPEAKER, &_saved_speaker}}) {
        if (_settings->contains(key)) *field = _settings->value(key).toString();
    }

    _ask_attention = [this](int ms) { QApplication::alert(this, ms); };

    hw_manager = std::make_unique<HardwareManager>(true);
    _create_call_session();

    peer_nickname = QStringLiteral("Peer");

    _load_identity();
    // Labels stay readable where a fallback font cannot draw their symbols at a letter's size.
    // Set for the application too: a style sheet's rule gives a widget the application's
    // strategy rather than its parent's.
    if (const QFont own = glw::font_for_symbols(font()); own.styleStrategy() != font().styleStrategy()) {
        QApplication::setFont(own);
        setFont(own);
    }
    create_menu_bar();
    init_ui();
    apply_dark_theme();
    _fit_toggles();
    start_server();
    refresh_local_ips();

    QTimer::singleShot(500, this, &Gloamwire::_detect_hardware_deferred);
    _frame_timer = new QTimer(this);
    connect(_frame_timer, &QTimer::timeout, this, &Gloamwire::_paint_pending_frame);
    _frame_timer->setSingleShot(true); // started by a decoded frame during a call (ui/gloamwire_media.cpp)
}

// Out of line: the unique_ptr members need the complete types (the video writer's deleter is
// in ui/gloamwire_recording.cpp).
Gloamwire::~Gloamwire() {
    // A window dropped without its close sequence leaves no hung-up connection open.
    _call->close_lingering();
}

void Gloamwire::init_ui() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 4);
    layout->setSpacing(4);

    tabs = new QTabWidget();
    layout->addWidget(tabs);
    tabs->addTab(create_connection_tab(), QStringLiteral("📡  Connection"));
    tabs->addTab(create_meeting_tab(), QStringLiteral("🎥  Meeting Room"));
    tabs->addTab(create_chat_tab(), QStringLiteral("💬  Chat"));
    tabs->addTab(create_diagnostics_tab(), QStringLiteral("🔧  Diagnostics"));
    tabs->setCurrentIndex(0);
    connect(tabs, &QTabWidget::currentChanged, this, [this] {
        _show_chat_title();
        _update_self_view();
    });

    status_label = new QLabel(QStringLiteral("Status: Starting server on port %1…").arg(server_port));
    status_label->setFont(QFont(QStringLiteral("Arial"), 9));
    // It shows names, addresses and error texts from outside: never as markup.
    status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(status_label);
}

void Gloamwire::create_menu_bar() {
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    auto* test_action = new QAction(QStringLiteral("Test Camera / Mic / Speaker"), this);
    connect(test_action, &QAction::triggered, this, &Gloamwire::test_all_hardware);
    file_menu->addAction(test_action);
    file_menu->addSeparator();
    auto* exit_action = new QAction(QStringLiteral("Exit"), this);
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    file_menu->addAction(exit_action);

    QMenu* help_menu = menuBar()->addMenu(QStringLiteral("&Help"));
    auto* about_action = new QAction(QStringLiteral("About %1").arg(APP_NAME), this);
    connect(about_action, &QAction::triggered, this, &Gloamwire::show_about);
    help_menu->addAction(about_action);
}

void Gloamwire::closeEvent(QCloseEvent* event) {
    _settings->setValue(SETTING_GEOMETRY, saveGeometry());
    _settings->setValue(SETTING_NICKNAME, local_nickname);
    _settings->setValue(SETTING_SERVER_PORT, server_port);
    _store_device_choices();
    _settings->sync();

    _release_recording();

    // A call still ringing is declined rather than left to a closing window, as are those
    // waiting behind it.
    _stop_self_view();
    _call->shut_down();
    if (server_listener) {
        server_listener->stop();
        server_listener->wait(2000);
    }
    // The call's threads were told to end and their connection shut down; they are gone in
    // a moment, and must be before the process takes their libraries down.
    _wait_for_retired_threads(1000);
    // A peer that has not closed its end by now loses the linger.
    _call->close_lingering();
    _wait_for_retired_threads(2000);
    event->accept();
}

void Gloamwire::_retire(QThread* thread) {
    std::erase_if(_retired_threads, [](const QPointer<QThread>& t) { return t.isNull(); });
    if (thread) _retired_threads.emplace_back(thread);
}

void Gloamwire::_wait_for_retired_threads(int limit_ms) {
    QDeadlineTimer deadline(limit_ms);
    _call->wait_for_threads(deadline);
    for (const QPointer<QThread>& thread : _retired_threads)
        if (thread) thread->wait(deadline);
    std::erase_if(_retired_threads, [](const QPointer<QThread>& t) { return t.isNull() || t->isFinished(); });
}
