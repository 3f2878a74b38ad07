#include "shell/PageScript.h"

#include <QJsonDocument>

QString PageCall(const QString& function, const QJsonArray& arguments) {
    // A compact JSON array is "[a,b]": its inside is the argument list.
    const QString list = QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
    return function + "(" + list.mid(1, list.size() - 2) + ")";
}
