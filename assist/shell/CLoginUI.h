// The window the user sees while no server is signed in: a saved-server page (pick a server
// signed in to before), a new-server page (type an address and a name), and browser mode (a
// notice that the service is used from an external browser, with a link that ends it). The
// saved list belongs to the main window; this window shows it, edits it and mirrors each
// server as an entry of the main window's Server menu.
#pragma once

#include <QMainWindow>

class CCombox;
class ItemWidgetFile;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class CLoginUI : public QMainWindow {
    Q_OBJECT

public:
    explicit CLoginUI(QWidget* parent = nullptr);

    void handle_addServer(const QString& name, const QString& url);
    void handle_deal_account(const QString& name, const QString& url);
    void handle_deleteServer(const QString& url);
    void handle_set_login_state(const QString& text);
    void handle_Init();
    void handle_setControlState(bool enabled);
    // While a load runs, Cancel stands in Continue's place.
    void handle_showCancel(bool on);
    void handle_switch_login(bool newServer);
    void handle_switch_brower_model(bool on);
    void handle_translator();

    bool isBrowserMode() const { return m_browserMode; }
    QCheckBox* defaultBox() const { return m_defaultBox; }
    // The widgets, for the main window's flow and for tests.
    CCombox* serverList() const { return m_serverList; }
    QListWidget* dropDownView() const { return m_dropDown; }
    QLineEdit* addressField() const { return m_address; }
    QLineEdit* nameField() const { return m_name; }
    QLabel* statusLine() const { return m_status; }
    QLabel* pageTitle() const { return m_title; }
    QLabel* httpWarning() const { return m_httpWarning; }
    QPushButton* continueButton() const { return m_continue; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* newServerLink() const { return m_newServerLink; }
    QPushButton* savedServerLink() const { return m_savedServerLink; }
    QLabel* browserNotice() const { return m_browserNotice; }
    QPushButton* browserModeLink() const { return m_browserModeLink; }
    QLabel* banner() const { return m_banner; }
    // What is wrong with the address (or the chosen server) and the name, beside each field.
    QLabel* addressProblem() const { return m_addressProblem; }
    QLabel* nameProblem() const { return m_nameProblem; }

public slots:
    void slot_buttonContinue();
    void slot_checkbox_auto_connect(bool checked);
    void slot_comboBoxNameChanged(const QString& rowText);
    void slot_switch_new_server();
    void slot_switch_select_server();
    void slot_exitBrowserModel();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // What Continue found wrong with a field.
    enum class Problem { None, NoServer, NoAddress, NotAnAddress, NoName };

    // Checks the fields of the shown page and shows what is wrong; true when nothing is.
    bool checkFields(const QString& name, const QString& url);
    // Shows the problems' texts in the current language.
    void showProblems();
    void clearProblems();
    // The server list grows with its text, up to the window's width less its margins.
    void fitServerList();
    // The server the controls name now: from the list, or typed on the new-server page.
    bool chosenServer(QString* name, QString* url) const;
    // The http warning, and the fixed "https://" unless the user typed a scheme.
    void updateAddressHints();
    // Every control is reached by Tab and used by Enter or Space.
    void setUpKeyboard();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A row picked in the list by keyboard.
    void slot_rowActivated(int index);
    // The saved server shown in row `index` of the list; null when there is none.
    ItemWidgetFile* rowAt(int index) const;
    void placeLink(QPushButton* link, int y);

    QListWidget* m_dropDown;
    bool m_browserMode = false;
    QLabel* m_status;
    QLabel* m_banner;
    QLabel* m_title;
    QLabel* m_addressCaption;
    QLabel* m_nameCaption;
    QLineEdit* m_address;
    QLabel* m_prefix;
    CCombox* m_serverList;
    QCheckBox* m_defaultBox;
    QLineEdit* m_name;
    QPushButton* m_continue;
    QPushButton* m_cancel;
    QPushButton* m_newServerLink;
    QPushButton* m_savedServerLink;
    QLabel* m_browserNotice;
    QPushButton* m_browserModeLink;
    // Shown while the chosen server is reached over plain http.
    QLabel* m_httpWarning;
    QLabel* m_addressProblem;
    QLabel* m_nameProblem;
    Problem m_addressProblemKind = Problem::None;
    Problem m_nameProblemKind = Problem::None;
};
