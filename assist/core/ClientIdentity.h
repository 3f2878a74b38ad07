// Who the program is to the server and the user: the application key and type the shell was
// built with, the versions of the core, kit and protocol, and the device and operating system.
// Loaded once when the core is made and never changed after, so it is read without a lock.
#pragma once

#include <QString>
#include <QtGlobal>

struct ClientIdentity {
    QString appKey;
    qint32 appType = 0;
    QString clientVersion;  // the core's own version, sent as the client's
    QString appId;
    QString deviceUuid;
    QString osName;
    qint32 osType = 0;
    QString coreVersion;
    QString kitVersion;
    QString zeltVersion;
    QString versionCode;
};

// The identity of this program on this machine. The kit and protocol versions come from a
// short-lived kit handle that contacts no server.
ClientIdentity LoadClientIdentity(const QString& appKey, int appType);
