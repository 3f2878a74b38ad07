// The package and task events the core keeps for the web page, which collects them with
// each keep-alive poll.
#pragma once

#include <QString>
#include <QtGlobal>

struct PackageEvent {
    QString packageId;
    QString projectId;
    qint32 event = 0;  // the kit's package event code
    qint32 error = 0;
};

struct TaskEvent {
    QString taskId;
    qint32 paramint = 0;  // the new queue position of a moved task
    qint32 event = 0;     // a TaskEventCode
    qint32 error = 0;     // the stop error of a stopped task, else 0
};
