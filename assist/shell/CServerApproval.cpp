#include "shell/CServerApproval.h"

#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "resource/CText.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

CServerApproval::CServerApproval(QObject* parent) : QObject(parent) {}

void CServerApproval::AskAllowServer(quint64 question, const QString& origin, Answer answer) {
    QMetaObject::invokeMethod(
        this, [this, question, origin, answer] { ask(question, origin, answer); },
        Qt::QueuedConnection);
}

void CServerApproval::WithdrawQuestion(quint64 question) {
    QMetaObject::invokeMethod(
        this,
        [this, question] {
            if (QPointer<QMessageBox> box = m_questions.take(question)) box->close();
        },
        Qt::QueuedConnection);
}

void CServerApproval::ask(quint64 question, const QString& origin, Answer answer) {
    const CText* text = g_mw->text();
    const QString prompt = g_mw->language() == 0
                               ? "The web page of " + origin + " asks to use this client. Allow it?"
                               : QString::fromUtf8("网页 ") + origin +
                                     QString::fromUtf8(" 请求使用本客户端，是否允许？");
    auto* box = new QMessageBox(QMessageBox::Question, text->Tip, prompt, QMessageBox::NoButton,
                                g_mw->dialogWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    ModalToItsWindow(box);
    QPushButton* allow = box->addButton(text->OK, QMessageBox::AcceptRole);
    box->addButton(text->Cancel, QMessageBox::RejectRole);
    connect(box, &QMessageBox::finished, this, [this, box, allow, question, origin, answer] {
        m_questions.remove(question);
        const bool allowed = box->clickedButton() == allow;
        // A yes the local API no longer takes (the question ended meanwhile) saves nothing.
        if (answer(allowed) && allowed) {
            g_mw->loginUI()->handle_deal_account(QUrl(origin).host(), origin);
        }
    });
    m_questions.insert(question, box);
    box->show();
    box->raise();
    box->activateWindow();
}
