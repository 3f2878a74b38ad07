// Package building: the user's chosen files, bundles and folders turned into the kit's file
// entries. Bundles (folders chosen as files) are zipped, chosen folders walked, and small
// files merged into entries the transfer carries as one stream (composition 4, named
// "... .norix.append") whose members the build hands on. Everything runs on the caller's
// thread; nothing is kept between builds.
#pragma once

#include "dispatch/SFile.h"

#include "NorixKit.h"

#include <QList>
#include <QString>
#include <QStringList>

// Most entries a package may hold; more gives 11.
constexpr int kPackageEntryLimit = 2000;
// Most small files pending before a merge is due: a merged entry holds at most one more.
constexpr int kMergePendingLimit = 40000;
constexpr int kPackageTooManyEntries = 11;

// The settings a build reads, copied once at its start.
struct PackageSettings {
    int encryptionType = 0;
    int mtuSize = 0;
    int treatSmallFileType = 0;  // non-zero: merge small files
    int digestMethod = 0;        // 0 none, 1 MD5, 2 SHA-1
    quint64 smallFileUnit = 0;   // below this a file is small
    quint64 mergeFileUnit = 0;   // a walk level's small files merge once they reach this
    QString tempDir;             // bundles are zipped below it
    // The builds over the kit's first package call give ".DS_Store" files entries too.
    bool keepDsStore = false;
};

// The kit's package calls: the first one takes no file, folder and empty-folder counts.
enum class KitPackageCall { First, V3 };

// A small file's entry while it waits for a merge: what the merge, or its plain entry should
// it stay alone, takes of it. An entry holds four 512-byte fields and a build may keep 40000
// small files pending; this keeps only their texts.
struct PendingSmallFile {
    QByteArray name;
    QByteArray path;
    QByteArray absolutePath;
    QByteArray digest;
    int64_t size = 0;
    int type = 0;
    int mode = 0;
    int digestMethod = 0;
    int encryptionType = 0;
    int encryptionBlockSize = 0;
};

// What one build collects; frees whatever it still holds, and gives the heap's freed pages
// back.
struct PackageBuild {
    QList<FileEntity_t*> entries;
    QList<PendingSmallFile> smallfileEntList;  // small entries not merged yet
    QList<SFile*> members;                     // members of the merged entries made
    int fileNumTotal = 0;
    int dirNumEmpty = 0;

    PackageBuild() = default;
    PackageBuild(const PackageBuild&) = delete;
    PackageBuild& operator=(const PackageBuild&) = delete;
    ~PackageBuild();
};

void FreeFileEntList(QList<FileEntity_t*>& list);
void FreeSFileList(QList<SFile*>& list);

// Zips the folder into zipPath, run as "zip -r <zipPath> -- <name>" from the folder's parent
// with an argument vector. 0 when a file exists at zipPath afterwards, else -1.
int ZipFolder(const QString& folder, const QString& zipPath);
// Zips a bundle into a fresh folder below tempDir; the zip path, or empty when none came.
QString ZipBundle(const QString& bundle, const QString& tempDir);

// Fills a zero-filled entry for a file or folder at `path` with relative path `relPath`.
// -1 when the path is missing, its UTF-8 form takes 512 bytes or more, or it is a FIFO,
// socket or device (a trace line names it).
int BuildFileEnt(const QString& path, const QString& relPath, int encryptionType, int mtuSize,
                 int digestMethod, FileEntity_t* entry);
// One merged entry from all pending entries; its members are appended to `members`.
// -1 (nothing appended) with fewer than two pending or when the stream cannot carry them.
int BuildAppendFileEnt(const QList<PendingSmallFile>& pending, FileEntity_t* entry,
                       QList<SFile*>& members);

// Adds an entry through the small-file rule (taking it): plain, or pending and merged when
// due.
// `levelTotal` is the running size of the caller's walk level.
void AddWithSmallFileRule(FileEntity_t* entry, const PackageSettings& settings, quint64& levelTotal,
                          const char* mergeLine, PackageBuild& build);

// Adds the entries of a folder tree. walkFolders 0 makes the folder one folder entry.
// Symbolic links to folders are never followed, so no tree can loop. ".DS_Store" files are
// left out unless the settings keep them.
void CollectFolderEntsV3(const QString& folder, const QString& relRoot, int walkFolders,
                         const PackageSettings& settings, PackageBuild& build);

// Merges what is still pending and checks the entry limit: 0 or 11.
int FinishPendingEntries(PackageBuild& build);

// The chosen files and folders of a package, collected: 0 or 11.
int CollectPackageEntries(const PackageSettings& settings, const QStringList& fileNames,
                          const QStringList& folderNames, int walkFolders, PackageBuild& build);

// Creates the package with the kit through the given call; the kit's result, or -1 when
// the entry array cannot be had. The package id is set on 0.
int CreateKitPackage(NRXHandle_t* kit, KitPackageCall call, const QString& projectId,
                     const QString& title, const QString& notes, const QStringList& receiverIds,
                     const PackageBuild& build, QString& pkgId);

// The counting line written to the trace log after collecting.
QString PackageCountLine(const char* operation, const PackageBuild& build);
