// The question the local API puts when a page of an unknown server wants to use this client:
// a window on the GUI thread, answered without blocking the asking connection thread. An
// allowed server joins the saved server list; a question the local API withdraws closes.
#pragma once

#include <QHash>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include "httpd/ServerApproval.h"

class CServerApproval : public QObject, public ServerApproval {
    Q_OBJECT

public:
    explicit CServerApproval(QObject* parent);
    void AskAllowServer(quint64 question, const QString& origin, Answer answer) override;
    void WithdrawQuestion(quint64 question) override;

private:
    void ask(quint64 question, const QString& origin, Answer answer);

    // The questions on screen.
    QHash<quint64, QPointer<QMessageBox>> m_questions;
};
