// The plain files the kit uploads, by the identity their tasks recorded (device, inode, size,
// modification and change times). Every segment opens its source again by path; whoever can
// write the folder could put a link, a FIFO or another file there in between, or the file
// could change between a stop and the next start, and other bytes would go out under this
// file's name. An open that finds another file, or the file changed, refuses, so the kit
// stops the transfer.
//
// Threads: opens run on the kit's transfer threads, expectations are set on the kit's event
// thread; the record is guarded by its own mutex, never held during a call that can wait.
#pragma once

#include "file_identity.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QString>

// The file composition of a merged small-file entry, whose members the program reads itself.
constexpr int kMergedEntry = 4;

// The regular file a local path names now (unknown for a link or anything else).
inline varn::FileIdentity IdentifySource(const QString& path) {
    return varn::IdentifyFile(QFile::encodeName(path).constData());
}

class UploadSources {
public:
    // A descriptor open for reading on path, or -1 when path is not the file expected for
    // it. No link is followed and no FIFO waited on (package building records a chosen link
    // by the file it names). A path nothing was expected for takes the file it names now.
    int Open(const QByteArray& path);
    // The next transfers of path must find this file.
    void Expect(const QByteArray& path, const varn::FileIdentity& identity);

private:
    QMutex m_mutex;
    QHash<QByteArray, varn::FileIdentity> m_expected;
};
