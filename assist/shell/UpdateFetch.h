// The update check's request: fetches the update document with the network manager it owns.
// It lives on the thread that made it, the update-check worker's, and hands each answer out
// as a signal. At most one request is current; a new one forgets the one before.
#pragma once

#include <QByteArray>
#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

class UpdateFetch : public QObject {
    Q_OBJECT

public:
    // The largest document read; a longer one is dropped unread.
    static constexpr qint64 kMaxDocumentBytes = 64 * 1024;

    UpdateFetch();

    void fetch(const QUrl& url);

signals:
    // The HTTP status (0 when the exchange failed or was dropped) and the body.
    void fetched(int httpStatus, const QByteArray& body);

private:
    void finish();

    QNetworkAccessManager* m_network;
    QNetworkReply* m_reply = nullptr;
};
