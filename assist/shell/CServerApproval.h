// The question the local API puts when a page of an unknown server wants to use this client:
// a window on the GUI thread, answered without blocking the asking connection thread. An
// allowed server joins the saved server list.
#pragma once

#include <QObject>

#include "httpd/ServerApproval.h"

class CServerApproval : public QObject, public ServerApproval {
    Q_OBJECT

public:
    explicit CServerApproval(QObject* parent);
    void AskAllowServer(const QString& origin, std::function<void(bool allowed)> answer) override;

private:
    void ask(const QString& origin, std::function<void(bool allowed)> answer);
};
