#include "shell/UpdateDocument.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVector>

#include "base/OutsideJson.h"

namespace {

const char kUpdateServer[] = NRX_UPDATE_SERVER;
const char kDocumentPath[] = "/enterprise/release/3.0/version.json";

QString BeforeFirstBlank(const QString& version) {
    return version.section(' ', 0, 0);
}

// The first three parts as numbers; empty when there are fewer than three.
QVector<int> VersionParts(const QString& version) {
    const QStringList parts = version.split('.');
    if (parts.size() < 3) return {};
    QVector<int> numbers;
    for (int i = 0; i < 3; ++i) numbers << parts[i].toInt(nullptr, 10);
    return numbers;
}

bool IsHttpsAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == "https" && !url.host().isEmpty();
}

}  // namespace

UpdateVerdict EvaluateUpdateDocument(const QByteArray& body, const QString& ownVersion) {
    UpdateVerdict verdict;
    const int zero = body.indexOf('\0');
    const QJsonDocument document = ReadOutsideJson(zero < 0 ? body : body.left(zero));
    if (!document.isObject()) return verdict;
    const QJsonObject entry = document.object().value("mac").toObject();
    verdict.version = BeforeFirstBlank(entry.value("version").toString());
    const QString address = entry.value("downloadUrl").toString();
    const QVector<int> server = VersionParts(verdict.version);
    const QVector<int> own = VersionParts(BeforeFirstBlank(ownVersion));
    if (server.isEmpty() || own.isEmpty()) return verdict;
    verdict.readable = true;
    for (int i = 0; i < 3; ++i) {
        if (server[i] != own[i]) {
            verdict.newer = server[i] > own[i];
            break;
        }
    }
    if (IsHttpsAddress(address)) verdict.downloadUrl = address;
    return verdict;
}

QUrl UpdateDocumentUrl() {
    const QByteArray server = qgetenv("NORIX_UPDATE_SERVER");
    return QUrl(QString::fromUtf8(server.isEmpty() ? QByteArray(kUpdateServer) : server) +
                kDocumentPath);
}
