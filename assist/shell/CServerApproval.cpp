#include "shell/CServerApproval.h"

#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "resource/CText.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

CServerApproval::CServerApproval(QObject* parent) : QObject(parent) {}

void CServerApproval::AskAllowServer(const QString& origin,
                                     std::function<void(bool allowed)> answer) {
    QMetaObject::invokeMethod(
        this, [this, origin, answer] { ask(origin, answer); }, Qt::QueuedConnection);
}

void CServerApproval::ask(const QString& origin, std::function<void(bool allowed)> answer) {
    const CText* text = g_mw->text();
    const QString question =
        g_mw->language() == 0 ? "The web page of " + origin + " asks to use this client. Allow it?"
                              : QString::fromUtf8("网页 ") + origin +
                                    QString::fromUtf8(" 请求使用本客户端，是否允许？");
    auto* box = new QMessageBox(QMessageBox::Question, text->Tip, question);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* allow = box->addButton(text->OK, QMessageBox::AcceptRole);
    box->addButton(text->Cancel, QMessageBox::RejectRole);
    connect(box, &QMessageBox::finished, this, [box, allow, origin, answer] {
        const bool allowed = box->clickedButton() == allow;
        if (allowed) g_mw->loginUI()->handle_deal_account(QUrl(origin).host(), origin);
        answer(allowed);
    });
    box->show();
}
