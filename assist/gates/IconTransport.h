// The channel to the file manager's icon companion: one request message at a time, each
// answered by one reply. A transport belongs to the process and may be used from any thread,
// one call at a time.
#pragma once

#include <QByteArray>
#include <QString>

class IconTransport {
public:
    virtual ~IconTransport() = default;
    // False when this system has no companion at all: requests are then dropped at once.
    virtual bool HasCompanion() const = 0;
    // Reaches the companion; false when none answers.
    virtual bool Open() = 0;
    virtual bool IsValid() const = 0;
    virtual void Invalidate() = 0;
    // Sends one message and waits up to replyTimeoutMs for its reply; false when none came.
    virtual bool SendRequest(qint32 msgId, const QByteArray& data, int replyTimeoutMs,
                             QByteArray* reply) = 0;
};

// No companion (Linux has no file-manager companion): nothing is ever sent.
class NullIconTransport final : public IconTransport {
public:
    bool HasCompanion() const override { return false; }
    bool Open() override { return false; }
    bool IsValid() const override { return false; }
    void Invalidate() override {}
    bool SendRequest(qint32, const QByteArray&, int, QByteArray*) override { return false; }
};

// A companion listening on a local socket. Each request is one connection carrying the
// message id and the data's length (big-endian 32-bit each) and the data; the reply is its
// length (big-endian 32-bit) and its data.
class LocalSocketIconTransport final : public IconTransport {
public:
    explicit LocalSocketIconTransport(const QString& serverName) : m_serverName(serverName) {}
    bool HasCompanion() const override { return true; }
    bool Open() override;
    bool IsValid() const override { return m_valid; }
    void Invalidate() override { m_valid = false; }
    bool SendRequest(qint32 msgId, const QByteArray& data, int replyTimeoutMs,
                     QByteArray* reply) override;

private:
    const QString m_serverName;
    bool m_valid = false;
};
