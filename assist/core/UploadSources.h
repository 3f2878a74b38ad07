// The plain files the kit uploads, by device and inode as the first open of their transfer
// found them. Every segment opens its source again by path; whoever can write the folder
// could put a link, a FIFO or another file there in between, and its bytes would go out under
// this file's name. An open that finds another file refuses, so the kit stops the transfer.
//
// Threads: opens run on the kit's transfer threads, forgetting on the kit's event thread;
// the record is guarded by its own mutex, never held during a call that can wait.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>

#include <sys/types.h>

class UploadSources {
public:
    // A descriptor open for reading on path, or -1 when path is not the file this transfer
    // began with. No link is followed (package building records a chosen link by the file
    // it names). The first open of a path records the file it names; later opens must find
    // that file.
    int Open(const QByteArray& path);
    // A new transfer of path begins: its next open records the file anew.
    void Forget(const QByteArray& path);

private:
    struct Identity {
        dev_t device;
        ino_t inode;
    };

    QMutex m_mutex;
    QHash<QByteArray, Identity> m_known;
};
