#include <QMessageBox>

#include "base/constants.h"
#include "ui/gloamwire.h"

namespace {

// Set once on the window so it reaches every child; a widget's own style sheet still wins.
// A toggle that is down is red (Mute) or amber (Stop Video), plainly unlike the green of one
// that is up. Dialog buttons carry no icons: beside the padding they crowd the text.
// The combo arrow is a border triangle: Qt bevels a border's corners only where the sides are
// opaque, so the sides take the combo's own colour rather than transparent, around an empty box.
const char DARK_THEME[] = R"(
QMainWindow, QWidget { background-color: #1e1e1e; color: #e0e0e0; }
QTabWidget::pane { border: 1px solid #333; background-color: #2d2d2d; }
QTabBar::tab { background-color: #3c3c3c; color: #e0e0e0; padding: 8px 18px; border: 1px solid #555; }
QTabBar::tab:selected { background-color: #2d2d2d; border-bottom: 2px solid #4CAF50; }
QTextEdit, QLineEdit, QListWidget { background-color: #2d2d2d; color: #e0e0e0; border: 1px solid #555; padding: 3px; }
QPushButton { background-color: #4CAF50; color: white; border: none; padding: 8px 16px; border-radius: 4px; }
QPushButton:hover { background-color: #45a049; }
QPushButton:pressed { background-color: #388e3c; }
QPushButton:checked { background-color: #c62828; }
QPushButton:checked:hover { background-color: #b71c1c; }
QPushButton#cam_toggle:checked { background-color: #d35400; }
QPushButton#cam_toggle:checked:hover { background-color: #ba4a00; }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QPushButton:disabled { background-color: #555; color: #888; }
QLabel { color: #e0e0e0; }
QGroupBox { border: 1px solid #555; border-radius: 4px; margin-top: 8px; color: #e0e0e0; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }
QComboBox { background-color: #3c3c3c; color: #e0e0e0; border: 1px solid #555; padding: 4px; }
QComboBox::drop-down { border: none; }
QComboBox::down-arrow { border-left: 5px solid #3c3c3c; border-right: 5px solid #3c3c3c; border-top: 5px solid #e0e0e0; width: 0; height: 0; }
QMenuBar { background-color: #2d2d2d; color: #e0e0e0; }
QMenuBar::item:selected { background-color: #4CAF50; }
QMenu { background-color: #2d2d2d; color: #e0e0e0; border: 1px solid #555; }
QMenu::item:selected { background-color: #4CAF50; }
QScrollArea { border: none; }
QScrollBar:vertical { background-color: #2d2d2d; width: 14px; }
QScrollBar::handle:vertical { background-color: #555; min-height: 20px; border-radius: 7px; }
QScrollBar::handle:vertical:hover { background-color: #4CAF50; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
)";

} // namespace

void Gloamwire::apply_dark_theme() {
    setStyleSheet(QString::fromLatin1(DARK_THEME));
}

void Gloamwire::show_about() {
    QMessageBox::about(this, QStringLiteral("About ") + APP_NAME,
                       QStringLiteral("%1  v%2\n\n\n\n"
                                      "Peer-to-peer video & audio calling\n"
                                      "Designed for ZeroTier and Tailscale VPN networks\n\n"
                                      "Features:\n"
                                      "  • Direct P2P video & voice — no relay, no cloud\n"
                                      "  • Text chat\n"
                                      "  • Session recording (AVI + WAV, optional ffmpeg merge)\n"
                                      "  • Network diagnostics with Winsock repair\n\n"
                                      "Default port: %3")
                           .arg(APP_NAME, APP_VERSION)
                           .arg(DEFAULT_PORT));
}
