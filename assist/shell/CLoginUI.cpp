#include "shell/CLoginUI.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>

#include <iterator>

#include "resource/CText.h"
#include "shell/CMainWindow.h"
#include "shell/CSwitchModeUI.h"
#include "shell/DialogLook.h"
#include "shell/LoginWidgets.h"
#include "shell/ServerAddress.h"
#include "shell/ShellGlobals.h"

namespace {

const char kGreyText[] = "color: rgba(51, 51, 51, 1);font-size: 12px;text-align: center;";
// The field's own background: a style sheet with a border fills the rest from the desktop's
// palette, which may be dark.
const char kFieldStyle[] =
    "padding-left:15px;border:1px solid rgba(221, 221, 221, 1);border-radius:4px;font-size:12px;"
    "background-color:#fff";
const char kLinkStyle[] = "color: rgba(0,123,197,1);border:0px solid #fff;text-align : right";
const char kListStyle[] =
    "QComboBox{padding-left:15px;border-radius: 4px;border: 1px solid rgba(221, 221, 221, "
    "1);font-size:12px;background-color:#F0F0F0}QComboBox::drop-down {width: "
    "50px;height:36px;top:0px;bottom:0px;padding-left:10px;padding-right:10px;padding-top:0px;"
    "padding-bottom:0px;image: url(:/resource/image/drop-down.png);}QAbstractItemView::item "
    "{height: 30px;}QListView::item {background: white;}QListView::item:hover {background: "
    "#fff;}";
const char kContinueStyle[] =
    "left: 540px;top: 688px;width: 150px;height: 50px;line-height: 26px;border-radius: "
    "4px;background-color: rgba(0, 123, 197, 1);color: rgba(255, 255, 255, 1);font-size: "
    "16px;text-align: center;";
// What shows that a button has the keyboard's focus.
const char kContinueFocus[] = "border: 2px solid rgba(16, 16, 16, 1);";
const char kLinkFocus[] = "text-decoration: underline;";
const char kNameHint[] = "eg: xxx server";
const char kProblemStyle[] = "color: rgba(200, 30, 30, 1);font-size: 12px;";
// The server list's widest: the window's width less 20 pixels on each side.
const int kWindowWidth = 500;
const int kListMinWidth = 300;
const int kListMaxWidth = 460;
const int kNewServerLinkY = 419;
const int kSavedServerLinkY = 491;

QFont PixelFont(int pixels, bool underline = false) {
    QFont font;
    font.setPixelSize(pixels);
    font.setUnderline(underline);
    return font;
}

// A push button's style with a rule for while it has the focus.
QString WithFocusFrame(const char* style, const char* focused) {
    return QString("QPushButton{%1}QPushButton:focus{%2}").arg(style, focused);
}

int TextWidth(const QWidget* widget, const QString& text) {
    return widget->fontMetrics().horizontalAdvance(text);
}

}  // namespace

CLoginUI::CLoginUI(QWidget* parent)
    : QMainWindow(parent),
      m_dropDown(new QListWidget),
      m_status(new QLabel(this)),
      m_banner(new QLabel(this)),
      m_title(new QLabel(this)),
      m_addressCaption(new QLabel(this)),
      m_nameCaption(new QLabel(this)),
      m_address(new QLineEdit(this)),
      m_prefix(new QLabel("https://")),
      m_serverList(new CCombox(this)),
      m_defaultBox(new QCheckBox(this)),
      m_name(new QLineEdit(this)),
      m_continue(new QPushButton(this)),
      m_cancel(new QPushButton(this)),
      m_newServerLink(new QPushButton(this)),
      m_savedServerLink(new QPushButton(this)),
      m_browserNotice(new QLabel(this)),
      m_browserModeLink(new QPushButton(this)),
      m_httpWarning(new QLabel(this)),
      m_addressProblem(new QLabel(this)),
      m_nameProblem(new QLabel(this)) {
    setObjectName("login");
    setWindowTitle("QUIB Enterprise 3.0");
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(500, 593);

    m_dropDown->setStyle(new NoFocusRectStyle(m_dropDown->style()));
    m_dropDown->setStyleSheet("QListWidget{}QListWidget::item:hover{background-color:#007BC5}");
    m_serverList->setEditable(true);
    m_serverList->setModel(m_dropDown->model());
    m_serverList->setView(m_dropDown);
    m_serverList->setStyleSheet(kListStyle);
    m_serverList->setGeometry(100, 292, 300, 36);

    m_status->setGeometry(0, 38, 500, 16);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setStyleSheet(kGreyText);
    m_httpWarning->setGeometry(0, 55, 500, 14);
    m_httpWarning->setAlignment(Qt::AlignCenter);
    m_httpWarning->setStyleSheet("color: rgba(200, 30, 30, 1);font-size: 12px;");
    m_httpWarning->hide();
    m_banner->setGeometry(85, 63, 330, 170);
    m_title->setGeometry(0, 236, 500, 23);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setStyleSheet("color: rgba(16, 16, 16, 1);font-size: 14px;text-align: center;");
    m_addressCaption->setGeometry(102, 269, 300, 23);
    m_addressCaption->setStyleSheet(kGreyText);
    m_nameCaption->setGeometry(102, 341, 300, 23);
    m_nameCaption->setStyleSheet(kGreyText);
    // On the caption lines, at the right end of the field below.
    m_addressProblem->setGeometry(100, 269, 300, 23);
    m_nameProblem->setGeometry(100, 341, 300, 23);
    for (QLabel* problem : {m_addressProblem, m_nameProblem}) {
        problem->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        problem->setStyleSheet(kProblemStyle);
    }

    m_address->setGeometry(100, 292, 300, 36);
    m_address->setStyleSheet(kFieldStyle);
    m_prefix->setEnabled(false);
    m_prefix->setFont(PixelFont(12));
    // Not the field's frame and padding, which its style sheet hands down to it.
    m_prefix->setStyleSheet("border:0px;padding-left:15px;background:transparent;font-size:12px");
    auto* prefixLayout = new QHBoxLayout(m_address);
    prefixLayout->setContentsMargins(0, 0, 0, 0);
    prefixLayout->setSpacing(0);
    prefixLayout->addWidget(m_prefix);
    prefixLayout->addStretch();

    m_name->setGeometry(100, 364, 300, 36);
    m_name->setStyleSheet(kFieldStyle);
    m_name->setPlaceholderText(kNameHint);

    m_defaultBox->setStyleSheet(
        "QCheckBox{spacing:8px;color:rgba(51,51,51,1);font-size:12px;margin-left:2}");
    for (QPushButton* button : {m_continue, m_cancel}) {
        button->setStyleSheet(WithFocusFrame(kContinueStyle, kContinueFocus));
    }
    m_cancel->hide();
    for (QPushButton* link : {m_newServerLink, m_savedServerLink}) {
        link->setStyleSheet(WithFocusFrame(kLinkStyle, kLinkFocus));
    }
    m_browserNotice->setFont(PixelFont(16));
    m_browserNotice->setStyleSheet("font-size: 16px;border:0px;");
    m_browserModeLink->setFont(PixelFont(16, true));
    m_browserModeLink->setStyleSheet("color: rgba(0, 123, 197, 1);font-size: 16px;border:0px;");
    for (QPushButton* button :
         {m_continue, m_cancel, m_newServerLink, m_savedServerLink, m_browserModeLink}) {
        button->setCursor(Qt::PointingHandCursor);
    }

    connect(m_continue, &QPushButton::clicked, this, &CLoginUI::slot_buttonContinue);
    connect(m_cancel, &QPushButton::clicked, this, [] { g_mw->slot_cancelLoad(); });
    connect(m_defaultBox, &QCheckBox::clicked, this, &CLoginUI::slot_checkbox_auto_connect);
    connect(m_newServerLink, &QPushButton::clicked, this, &CLoginUI::slot_switch_new_server);
    connect(m_savedServerLink, &QPushButton::clicked, this, &CLoginUI::slot_switch_select_server);
    connect(m_browserModeLink, &QPushButton::clicked, this, &CLoginUI::slot_exitBrowserModel);
    connect(m_address, &QLineEdit::textChanged, this, &CLoginUI::updateAddressHints);
    connect(m_serverList, &QComboBox::editTextChanged, this, &CLoginUI::updateAddressHints);
    connect(m_serverList, &QComboBox::editTextChanged, this, &CLoginUI::fitServerList);
    // Enter in a field is Continue.
    connect(m_address, &QLineEdit::returnPressed, this, &CLoginUI::slot_buttonContinue);
    connect(m_name, &QLineEdit::returnPressed, this, &CLoginUI::slot_buttonContinue);
    // The pictures and styles here are drawn for a white window.
    ApplyLightPalette(this);
    setUpKeyboard();
}

void CLoginUI::setUpKeyboard() {
    for (QWidget* control : std::initializer_list<QWidget*>{m_serverList, m_defaultBox,
                                                            m_newServerLink, m_savedServerLink}) {
        control->setFocusPolicy(Qt::StrongFocus);
    }
    // Enter presses a focused button as Space does.
    for (QPushButton* button :
         {m_continue, m_cancel, m_newServerLink, m_savedServerLink, m_browserModeLink}) {
        button->setAutoDefault(true);
    }
    m_defaultBox->installEventFilter(this);
    // Typed text is a server as Continue reads it, never a new row of the list.
    m_serverList->setInsertPolicy(QComboBox::NoInsert);
    connect(m_serverList->lineEdit(), &QLineEdit::returnPressed, this,
            &CLoginUI::slot_buttonContinue);
    connect(m_serverList, QOverload<int>::of(&QComboBox::activated), this,
            &CLoginUI::slot_rowActivated);
    QWidget* order[] = {m_serverList,    m_address,         m_name,
                        m_defaultBox,    m_continue,        m_cancel,
                        m_newServerLink, m_savedServerLink, m_browserModeLink};
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

bool CLoginUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_defaultBox && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            m_defaultBox->click();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

ItemWidgetFile* CLoginUI::rowAt(int index) const {
    return qobject_cast<ItemWidgetFile*>(m_dropDown->itemWidget(m_dropDown->item(index)));
}

void CLoginUI::slot_rowActivated(int index) {
    if (ItemWidgetFile* row = rowAt(index)) slot_comboBoxNameChanged(row->rowText());
}

void CLoginUI::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

// Closing hides the window; the program runs on in the tray, or ends without one.
void CLoginUI::closeEvent(QCloseEvent*) {
    g_mw->handle_windowClosed();
}

void CLoginUI::handle_addServer(const QString& name, const QString& url) {
    auto* item = new QListWidgetItem(m_dropDown);
    auto* row = new ItemWidgetFile(name, url, nullptr);
    ApplyLightPalette(row);
    item->setSizeHint(QSize(300, 30));
    m_dropDown->setItemWidget(item, row);
    connect(row, &ItemWidgetFile::signal_mouseClick, this, &CLoginUI::slot_comboBoxNameChanged);

    auto* action = new QAction(ServerRowText(name, url), g_mw);
    action->setObjectName(name);
    action->setToolTip(url);
    action->setCheckable(true);
    g_mw->serverActionGroup()->addAction(action);
    g_mw->serverMenu()->insertAction(g_mw->exitServerAction(), action);
    connect(action, &QAction::triggered, g_mw, &CMainWindow::slot_actServer);
}

void CLoginUI::slot_comboBoxNameChanged(const QString& rowText) {
    // The list's own index follows, so that the arrow keys go on from the chosen row.
    for (int i = 0; i < m_dropDown->count(); ++i) {
        ItemWidgetFile* row = rowAt(i);
        if (!row || row->rowText() != rowText) continue;
        const QSignalBlocker quiet(m_serverList);
        m_serverList->setCurrentIndex(i);
        break;
    }
    m_serverList->setCurrentText(rowText);
    m_serverList->setToolTip(rowText);
    for (QAction* action : g_mw->serverMenu()->actions()) {
        if (action->objectName() + " (" + action->toolTip() + ")" == rowText) {
            action->setChecked(true);
            break;
        }
    }
    for (const ServerEntry& entry : g_mw->serverList()) {
        if (rowText.contains(entry.url)) {
            m_defaultBox->setChecked(entry.isDefault);
            break;
        }
    }
    m_serverList->hidePopup();
    m_dropDown->setVisible(true);
}

bool CLoginUI::chosenServer(QString* name, QString* url) const {
    if (!m_serverList->isHidden()) {
        const QString text = m_serverList->currentText();
        const int open = text.lastIndexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < 0) {
            *name = text;
            *url = text;
        } else {
            *name = open > 0 ? text.left(open - 1) : QString();
            *url = text.mid(open + 1, close - open - 1);
        }
        return true;
    }
    if (!m_address->isHidden()) {
        *name = m_name->text();
        *url = TypedServerAddress(m_address->text());
        return true;
    }
    return false;
}

void CLoginUI::slot_buttonContinue() {
    // A new try: nothing of the last one stays on screen.
    handle_Init();
    QString name;
    QString url;
    if (!chosenServer(&name, &url)) return;
    if (!checkFields(name, url)) return;
    g_mw->handle_load(name, url, true);
}

bool CLoginUI::checkFields(const QString& name, const QString& url) {
    if (m_address->isHidden()) {
        if (url.trimmed().isEmpty()) m_addressProblemKind = Problem::NoServer;
    } else {
        if (m_address->text().trimmed().isEmpty()) {
            m_addressProblemKind = Problem::NoAddress;
        } else if (!IsServerAddress(url)) {
            m_addressProblemKind = Problem::NotAnAddress;
        }
        if (name.trimmed().isEmpty()) m_nameProblemKind = Problem::NoName;
    }
    showProblems();
    return m_addressProblemKind == Problem::None && m_nameProblemKind == Problem::None;
}

void CLoginUI::showProblems() {
    const bool english = g_mw->language() == 0;
    const auto text = [english](Problem problem) -> QString {
        switch (problem) {
            case Problem::None:
                return QString();
            case Problem::NoServer:
                return english ? "Choose a server" : QString::fromUtf8("请选择服务器");
            case Problem::NoAddress:
                return english ? "Enter the server's address"
                               : QString::fromUtf8("请输入服务器地址");
            case Problem::NotAnAddress:
                return english ? "This is not a server address"
                               : QString::fromUtf8("这不是有效的服务器地址");
            case Problem::NoName:
                return english ? "Enter a name for the server"
                               : QString::fromUtf8("请输入服务器别名");
        }
        return QString();
    };
    m_addressProblem->setText(text(m_addressProblemKind));
    m_nameProblem->setText(text(m_nameProblemKind));
}

void CLoginUI::fitServerList() {
    m_serverList->ensurePolished();
    const int needed = m_serverList->widthForText(m_serverList->currentText());
    const int width = qBound(kListMinWidth, needed, kListMaxWidth);
    m_serverList->setGeometry((kWindowWidth - width) / 2, 292, width, 36);
    // Too long even so: the start, with the name, shows; the tool tip has all of it. Not
    // while the user types there.
    if (!m_serverList->lineEdit()->isModified()) m_serverList->lineEdit()->setCursorPosition(0);
}

void CLoginUI::slot_checkbox_auto_connect(bool checked) {
    if (m_serverList->isHidden()) return;
    const QString shown = m_serverList->currentText();
    for (ServerEntry& entry : g_mw->serverList()) {
        entry.isDefault = checked && shown.contains(entry.url);
    }
    g_mw->handle_saveServerXML();
}

void CLoginUI::handle_deal_account(const QString& name, const QString& url) {
    QVector<ServerEntry>& servers = g_mw->serverList();
    for (const ServerEntry& entry : servers) {
        if (entry.url == url) return;
    }
    const bool isDefault = m_defaultBox->isChecked();
    if (isDefault) {
        for (ServerEntry& entry : servers) entry.isDefault = false;
    }
    servers.append({name, url, isDefault});
    g_mw->handle_saveServerXML();
    handle_addServer(name, url);
}

void CLoginUI::handle_deleteServer(const QString& url) {
    for (QAction* action : g_mw->serverMenu()->actions()) {
        if (action->toolTip() != url) continue;
        g_mw->serverMenu()->removeAction(action);
        disconnect(action, nullptr, g_mw, nullptr);
        action->deleteLater();
    }
    // Removing rows moves the list's current index, which rewrites its text: keep what it showed.
    const QString shown = m_serverList->currentText();
    bool deleted = false;
    for (int i = m_dropDown->count() - 1; i >= 0; --i) {
        ItemWidgetFile* row = rowAt(i);
        if (!row || row->accessibleName() != url) continue;
        m_serverList->hidePopup();
        // The view releases the row widget later: this may run inside its own button's click.
        delete m_dropDown->takeItem(i);
        deleted = true;
    }
    if (!deleted) return;
    m_serverList->setCurrentText(shown);
    const QVector<ServerEntry>& servers = g_mw->serverList();
    if (servers.isEmpty()) {
        m_serverList->setCurrentText(QString());
    } else if (shown.contains(url)) {
        slot_comboBoxNameChanged(ServerRowText(servers.last().name, servers.last().url));
    }
}

void CLoginUI::handle_set_login_state(const QString& text) {
    m_status->show();
    m_status->setText(text);
}

void CLoginUI::handle_Init() {
    m_status->clear();
    clearProblems();
}

void CLoginUI::clearProblems() {
    m_addressProblemKind = Problem::None;
    m_nameProblemKind = Problem::None;
    showProblems();
}

void CLoginUI::handle_setControlState(bool enabled) {
    for (QWidget* control : std::initializer_list<QWidget*>{
             m_newServerLink, m_savedServerLink, m_continue, m_serverList, m_address, m_name}) {
        control->setEnabled(enabled);
    }
}

void CLoginUI::handle_showCancel(bool on) {
    if (on) {
        m_cancel->show();
        m_cancel->setFocus();
        m_continue->hide();
        return;
    }
    m_continue->setVisible(!m_browserMode);
    if (focusWidget() == m_cancel) m_continue->setFocus();
    m_cancel->hide();
}

void CLoginUI::handle_switch_login(bool newServer) {
    clearProblems();
    m_serverList->setVisible(!newServer);
    m_newServerLink->setVisible(!newServer);
    for (QWidget* widget :
         std::initializer_list<QWidget*>{m_savedServerLink, m_address, m_name, m_nameCaption}) {
        widget->setVisible(newServer);
    }
    m_defaultBox->setGeometry(100, newServer ? 400 : 328, 300, 36);
    m_continue->setGeometry(100, newServer ? 436 : 364, 300, 36);
    m_cancel->setGeometry(m_continue->geometry());
    if (const CText* text = g_mw->text()) {
        m_title->setText(newServer ? text->ConnectNewServer : text->SelectServer);
    }
    updateAddressHints();
}

void CLoginUI::slot_switch_select_server() {
    handle_switch_login(false);
}

void CLoginUI::slot_switch_new_server() {
    handle_switch_login(true);
    if (m_name->text().isEmpty()) m_name->setPlaceholderText(kNameHint);
}

void CLoginUI::handle_switch_brower_model(bool on) {
    g_isBrowseStartup = on;
    m_browserMode = on;
    for (QWidget* widget : std::initializer_list<QWidget*>{
             m_status, m_banner, m_title, m_addressCaption, m_nameCaption, m_address, m_serverList,
             m_name, m_defaultBox, m_continue, m_newServerLink, m_savedServerLink, m_addressProblem,
             m_nameProblem}) {
        widget->setVisible(!on);
    }
    m_browserNotice->setVisible(on);
    m_browserModeLink->setVisible(on);
    if (on) {
        m_httpWarning->hide();
        m_cancel->hide();
    } else {
        handle_switch_login(g_mw->serverList().isEmpty());
    }
}

void CLoginUI::slot_exitBrowserModel() {
    CSwitchModeUI dialog(this);
    PlaceOver(&dialog, this);
    ModalToItsWindow(&dialog);
    dialog.exec();
}

void CLoginUI::placeLink(QPushButton* link, int y) {
    const int width = TextWidth(link, link->text());
    link->setGeometry(388 - width, y, width + 12, 26);
}

void CLoginUI::handle_translator() {
    const CText* text = g_mw->text();
    const bool english = g_mw->language() == 0;
    m_banner->setStyleSheet(english ? "border-image:url(:/resource/image/quib_login_en.png)"
                                    : "border-image:url(:/resource/image/quib_login_cn.png)");
    m_title->setText(m_serverList->isHidden() ? text->ConnectNewServer : text->SelectServer);
    m_addressCaption->setText(text->ServerAddress);
    m_nameCaption->setText(text->ServerAlias);
    m_defaultBox->setText(text->SetDefaultServer);
    m_continue->setText(text->Continue);
    m_cancel->setText(text->Cancel);
    m_newServerLink->setText(text->ConnectNewServer + " >>");
    placeLink(m_newServerLink, kNewServerLinkY);
    m_savedServerLink->setText(text->SelectServer + " >>");
    placeLink(m_savedServerLink, kSavedServerLinkY);

    m_browserNotice->setText(text->BrowserModel);
    m_browserModeLink->setText(text->ExitBrowserModel);
    const int linkWidth = TextWidth(m_browserModeLink, m_browserModeLink->text());
    if (english) {
        m_browserNotice->setWordWrap(true);
        m_browserNotice->setGeometry(20, 155, 460, 64);
        m_browserModeLink->setGeometry(298, 181, linkWidth, 32);
    } else {
        m_browserNotice->setWordWrap(false);
        const int noticeWidth = TextWidth(m_browserNotice, m_browserNotice->text());
        m_browserNotice->setGeometry((500 - noticeWidth) / 2, 155, 500, 64);
        m_browserModeLink->setGeometry((500 - linkWidth) / 2, 195, linkWidth, 32);
    }
    if (!m_status->text().isEmpty()) m_status->setText(text->ConnectFailed);
    showProblems();
    updateAddressHints();
}

void CLoginUI::updateAddressHints() {
    // A scheme typed by the user replaces the field's fixed "https://".
    const bool ownScheme = m_address->text().contains("://");
    m_prefix->setVisible(!ownScheme);
    m_address->setTextMargins(ownScheme ? 0 : TextWidth(m_prefix, m_prefix->text()) + 2, 0, 0, 0);
    QString name;
    QString url;
    const bool plainHttp = !m_browserMode && chosenServer(&name, &url) && IsPlainHttp(url);
    m_httpWarning->setText(g_mw->language() == 0
                               ? "Warning: this server is reached over http, without encryption"
                               : QString::fromUtf8("警告：此服务器通过 http 连接，未加密"));
    m_httpWarning->setVisible(plainHttp);
}
