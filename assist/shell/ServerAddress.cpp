#include "shell/ServerAddress.h"

#include <QUrl>

QString TypedServerAddress(const QString& typed) {
    const QString address = typed.trimmed();
    return address.contains("://") ? address : "https://" + address;
}

bool HasWebScheme(const QString& url) {
    return url.startsWith("https://", Qt::CaseInsensitive) || IsPlainHttp(url);
}

bool IsPlainHttp(const QString& url) {
    return url.startsWith("http://", Qt::CaseInsensitive);
}

bool IsServerAddress(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    return HasWebScheme(url) && parsed.isValid() && !parsed.host().isEmpty();
}
