// Script texts that call a function of the server's web page. Every argument is JSON-encoded,
// so a file name holding quotes, backslashes, line breaks or "</script>" reaches the page as
// data and never as code.
#pragma once

#include <QJsonArray>
#include <QString>

// "name(arg1,arg2,...)" with each argument as a JSON literal.
QString PageCall(const QString& function, const QJsonArray& arguments = QJsonArray());
