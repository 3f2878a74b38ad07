// The icon requests the scripted companion (gates_icon_companion) recorded, one a line as
// "<message id> <JSON>".
#pragma once

#include <QList>
#include <QString>

namespace gatetest {

struct IconRequest {
    int id;     // the transport's message id
    int msgID;  // the counter inside the request
    QString path;
    int type;
};

// The requests in the order received; also checks that each came as compact JSON.
QList<IconRequest> ReadIconRequests(const QString& recordFile);

}  // namespace gatetest
