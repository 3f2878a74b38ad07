/*
 * Turns the companion's record file back into a list of requests, splitting each line at its first
 * blank into message id and JSON.
 */
#include "IconRequests.h"

#include "GateTestFiles.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace gatetest {

QList<IconRequest> ReadIconRequests(const QString& recordFile) {
    QList<IconRequest> requests;
    for (const QByteArray& line : ReadAll(recordFile).split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const int blank = line.indexOf(' ');
        const QJsonObject json = QJsonDocument::fromJson(line.mid(blank + 1)).object();
        requests.append({line.left(blank).toInt(), json.value("msgID").toInt(),
                         json.value("path").toString(), json.value("type").toInt()});
        // Writing the parsed object again must give the same bytes, so extra blanks or keys out of
        // sorted order fail here.
        EXPECT_EQ(line.mid(blank + 1), QJsonDocument(json).toJson(QJsonDocument::Compact));
    }
    return requests;
}

}  // namespace gatetest
