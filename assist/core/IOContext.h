// The kit's file-access callbacks. The kit reads and writes every byte of a transfer
// through one table per direction; both tables carry the session's IOContext as their user
// pointer. Plain files are standard file streams (a plain upload's only while its path names
// the file its task recorded, see UploadSources.h); merged small-file entries (composition 4)
// have no file of their own on the sending side and are served as varn merged streams over
// their member files, each read only while it is the file recorded when its entry was built.
//
// Positions: each open is given the byte offset where the current segment starts; every
// later position (seek, read-at, write-at) is relative to it.
//
// Threads: the callbacks run on the kit's transfer threads, several at once. The context's
// mutex guards its member list and download folder and is never held during file I/O; a
// handle is used by one transfer at a time and carries no lock. The session frees the
// context only after the kit session has ended, when no transfer can call in any more.
#pragma once

#include "NorixKit.h"
#include "core/UploadSources.h"
#include "dispatch/SFile.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

class SharedMemberTable;

struct IOContext {
    explicit IOContext(const QString& downloadDir) : downloadDir(downloadDir) {}
    IOContext(const IOContext&) = delete;
    IOContext& operator=(const IOContext&) = delete;

    // Appends members, in order, to the tables of the entries they name: the tables become
    // their only copy, and the members given are freed.
    void AppendMembers(const QList<SFile*>& added);
    // Removes and frees every member of the merged entry at mergedPath.
    void RemoveMembers(const QString& mergedPath);
    // Gives each member of the entry at mergedPath that has no recorded identity the file its
    // path names now; answers copies of the members so recorded.
    QList<SFile> AdoptMemberSources(const QString& mergedPath);
    // Whether every member of the entry at mergedPath is still the file recorded for it.
    bool MembersHold(const QString& mergedPath);
    // The member table every stream over the entry at mergedPath reads (none: no members),
    // shared by every open until the entry's members change; null when memory runs out.
    std::shared_ptr<const SharedMemberTable> MemberTableOf(const QString& mergedPath);
    void SetDownloadDir(const QString& folder);
    QString DownloadDir();
    int MemberCount();

    // The members of each merged entry, in member order, by the entry's absolute path: one
    // table an entry, replaced (never changed) when its members change; guarded by mutex.
    QHash<QString, std::shared_ptr<const SharedMemberTable>> merged;
    QString downloadDir;  // guarded by mutex
    QMutex mutex;
    UploadSources uploadSources;  // the plain files being sent; its own lock
};

// An open file of the kit: a standard stream, or a varn merged stream for composition 4.
struct IOFileHandle {
    void* stream = nullptr;  // FILE* or MFILE*
    int64_t offset = 0;      // where the open placed it; positions are relative to it
    int32_t composition = 0;
    // The member table a sending merged stream reads, kept until the stream is closed.
    std::shared_ptr<const SharedMemberTable> members;
};

extern "C" {
int IO_Create(const char* path, int mode, int64_t size, void* user);
int IO_Delete(const char* path, void* user);
int IO_Stat(const char* path, FileInfo_t* info, void* user);
void* IO_Open_Send(const char* path, int composition, int64_t offset, void* user);
void* IO_Open_Receive(const char* path, int composition, int64_t offset, void* user);
int IO_Close(void* handle, void* user);
int IO_Read(void* handle, void* buffer, int length, void* user);
int IO_Write(void* handle, const void* data, int length, void* user);
int IO_Seek(void* handle, int64_t offset, int origin, void* user);
int IO_ReadAt(void* handle, int64_t offset, void* buffer, int length, void* user);
int IO_WriteAt(void* handle, int64_t offset, const void* data, int length, void* user);
}

// The two tables, in the kit's slot order, with the context as user pointer.
IOHandler_t SendIOHandler(IOContext* context);
IOHandler_t ReceiveIOHandler(IOContext* context);
