// A core on the fake kit with an active session and the gate portal, for calling the gate
// routes' handlers without sockets.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "ActiveCoreFixture.h"
#include "httpd/GateRoutes.h"

inline QJsonObject Parse(const ApiReply& reply) {
    return QJsonDocument::fromJson(reply.body).object();
}

inline connection_info_struct Body(const QJsonObject& body) {
    connection_info_struct request;
    request.request_body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return request;
}

inline connection_info_struct Query(const QString& tgPath) {
    connection_info_struct request;
    request.query.insert("tgPath", tgPath);
    return request;
}

class GateRoutesTest : public ActiveCoreFixture {
protected:
    GateRoutesTest() : ActiveCoreFixture(/*withPortal=*/true) {}
    void SetUp() override {
        ActiveCoreFixture::SetUp();
        home_ = QDir::homePath();
        // The controller builds the user's gate engine on its own thread.
        ASSERT_TRUE(WaitForListCode(0));
    }

    bool WaitForListCode(int code) {
        QElapsedTimer waited;
        waited.start();
        while (Parse(HandleGetTgList(context(), {}))["error"] != code && waited.elapsed() < 10000) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        return Parse(HandleGetTgList(context(), {}))["error"] == code;
    }
    // A gate of the active user at home/name, created stopped.
    QString NewGate(const QString& name, QJsonObject body = {}) {
        body.insert("tgPath", home_ + "/" + name);
        body.insert("ownerID", "u42");
        EXPECT_EQ(Parse(HandleNewTg(context(), Body(body)))["error"], 0) << name.toStdString();
        return home_ + "/" + name;
    }
    QStringList Order() {
        QStringList paths;
        for (const QJsonValue& gate : Parse(HandleGetTgList(context(), {}))["tglist"].toArray()) {
            paths.append(gate.toObject()["tgPath"].toString());
        }
        return paths;
    }

    QString home_;
};
