// The update document: a small JSON object from the update server naming the newest release
// of the client, {"mac": {"version": "3.0.1 Build 20", "downloadUrl": "https://..."}}, and
// how the update check reads it against the program's own version.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

struct UpdateVerdict {
    // False when the document is not a JSON object or a version has fewer than three parts:
    // the document says nothing.
    bool readable = false;
    bool newer = false;
    // The server's version up to its first blank.
    QString version;
    // The download address, kept only when it is a valid https address.
    QString downloadUrl;
};

// Reads `body` up to its first zero byte. Only the text before the first blank of each
// version counts; their first three parts, split at ".", compare as whole numbers (a part
// that is not a number, or too large for one, counts 0) and the first unequal pair decides.
// Members of the wrong type count as missing.
UpdateVerdict EvaluateUpdateDocument(const QByteArray& body, const QString& ownVersion);

// The document's address: the update server of the build (NRX_UPDATE_SERVER), or the one the
// environment variable NORIX_UPDATE_SERVER names ("https://host:port"), then the path.
QUrl UpdateDocumentUrl();
