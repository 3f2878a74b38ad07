#include "shell/UpdateFetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

UpdateFetch::UpdateFetch() : m_network(new QNetworkAccessManager(this)) {}

void UpdateFetch::fetch(const QUrl& url) {
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    QNetworkReply* reply = m_network->get(QNetworkRequest(url));
    m_reply = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > kMaxDocumentBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, &UpdateFetch::finish);
}

void UpdateFetch::finish() {
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    if (!reply) return;
    // A document over the limit is dropped whole, never read cut short. A 404 is an error
    // too; its status is reported as it is.
    const bool dropped =
        reply->error() != QNetworkReply::NoError || reply->bytesAvailable() > kMaxDocumentBytes;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = dropped ? QByteArray() : reply->readAll();
    reply->deleteLater();
    emit fetched(dropped && status == 200 ? 0 : status, body);
}
