// A file whose transfer has been retried after a counted failure, with how often.
#pragma once

#include <QString>

struct AbnormalFile {
    QString fileId;
    qint32 count = 1;
};
