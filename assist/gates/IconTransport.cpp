/*
 * Sends icon requests over a local socket, with a new connection for each one: connect, write one
 * framed message, then read a length and that many bytes. Open makes a trial connection and
 * records the outcome in m_valid. SendRequest neither reads nor changes that flag, so keeping it
 * current is up to the caller.
 */
#include "gates/IconTransport.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QLocalSocket>

namespace {

constexpr int kConnectTimeoutMs = 1000;
// A reply longer than this is no decimal number: the connection is given up.
constexpr quint32 kMaxReplyBytes = 64;

bool ReadExactly(QLocalSocket& socket, int count, QByteArray* out, int timeoutMs) {
    // One timer covers all rounds of the loop, so a reply that trickles in cannot restart the
    // wait.
    QElapsedTimer elapsed;
    elapsed.start();
    while (socket.bytesAvailable() < count) {
        const int left = timeoutMs - int(elapsed.elapsed());
        if (left <= 0 || !socket.waitForReadyRead(left)) {
            return false;
        }
    }
    *out = socket.read(count);
    return true;
}

}  // namespace

bool LocalSocketIconTransport::Open() {
    QLocalSocket probe;
    probe.connectToServer(m_serverName);
    m_valid = probe.waitForConnected(kConnectTimeoutMs);
    probe.abort();
    return m_valid;
}

bool LocalSocketIconTransport::SendRequest(qint32 msgId, const QByteArray& data, int replyTimeoutMs,
                                           QByteArray* reply) {
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        return false;
    }
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    // The data is appended raw below, because streaming a QByteArray would add a second length; 5
    // bytes of data make a 13-byte message.
    out << msgId << quint32(data.size());
    message.append(data);
    socket.write(message);
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) {
        return false;
    }
    QByteArray header;
    if (!ReadExactly(socket, 4, &header, replyTimeoutMs)) {
        return false;
    }
    quint32 length = 0;
    QDataStream(header) >> length;
    if (length > kMaxReplyBytes) {
        return false;
    }
    return ReadExactly(socket, int(length), reply, replyTimeoutMs);
}
