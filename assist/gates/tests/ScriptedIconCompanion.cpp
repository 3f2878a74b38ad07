// A stand-in for the file manager's icon companion: serves the local-socket icon transport,
// appends every request to a record file as "<message id> <JSON>" and answers the scripted
// replies in turn ("" for a reply without data), then 0. A quit request (type 256) is answered
// and ends it.
//   usage: gates_icon_companion <server name> <record file> [reply,reply,...]
#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringList>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        return 2;
    }
    QStringList replies = args.size() > 3 ? args.at(3).split(',') : QStringList();
    QLocalServer::removeServer(args.at(1));
    QLocalServer server;
    if (!server.listen(args.at(1))) {
        return 3;
    }
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [&, socket] {
            if (socket->bytesAvailable() < 8) {
                return;
            }
            QDataStream header(socket->peek(8));
            qint32 msgId = 0;
            quint32 length = 0;
            header >> msgId >> length;
            if (socket->bytesAvailable() < 8 + qint64(length)) {
                return;
            }
            socket->read(8);
            const QByteArray data = socket->read(length);
            QFile record(args.at(2));
            record.open(QIODevice::Append);
            record.write(QByteArray::number(msgId) + " " + data + "\n");
            record.close();
            const QByteArray reply =
                replies.isEmpty() ? QByteArray("0") : replies.takeFirst().toUtf8();
            QByteArray answer;
            QDataStream(&answer, QIODevice::WriteOnly) << quint32(reply.size());
            socket->write(answer + reply);
            socket->flush();
            socket->waitForBytesWritten(1000);
            socket->disconnectFromServer();
            if (QJsonDocument::fromJson(data).object().value("type").toInt() == 256) {
                app.quit();
            }
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    });
    return app.exec();
}
