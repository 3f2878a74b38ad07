#include "core/PackageBuilder.h"

#include "base/HeapSettings.h"
#include "base/TraceDebug.h"
#include "core/MergedFileTable.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kPathFieldBytes = 512;
constexpr int kFolderMode = 0744;
constexpr int kMergedComposition = 4;
constexpr int kMergedEncryptionType = 5;
constexpr int kMergedBlockSize = 1024;
constexpr int kReceiverSlotBytes = 640;
constexpr int kReceiverIdBytes = 128;

template <size_t Width>
void CopyText(const QByteArray& bytes, char (&field)[Width]) {
    std::memset(field, 0, Width);
    std::memcpy(field, bytes.constData(), std::min<size_t>(bytes.size(), Width - 1));
}

template <size_t Width>
void CopyText(const QString& text, char (&field)[Width]) {
    CopyText(text.toUtf8(), field);
}

// A fresh random number, for the names of zip folders and merged entries.
quint32 RandomNumber() {
    return QRandomGenerator::global()->bounded(2147483647u);
}

// The file's mode word (file-type bits included); 0 when it cannot be examined.
int FileMode(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return static_cast<int>(status.st_mode);
}

// FIFOs, sockets and devices: reading one for its digest or its bytes may never end.
bool IsSpecialFile(const QString& path) {
    const int mode = FileMode(path);
    return mode != 0 && !S_ISREG(mode) && !S_ISDIR(mode);
}

// Upper-case hexadecimal digest of the whole file; empty when it cannot be read.
QByteArray FileDigest(const QString& path, int method) {
    QCryptographicHash::Algorithm algorithm;
    if (method == 1) {
        algorithm = QCryptographicHash::Md5;
    } else if (method == 2) {
        algorithm = QCryptographicHash::Sha1;
    } else {
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(algorithm);
    if (!hash.addData(&file)) return {};
    return hash.result().toHex().toUpper();
}

// The trace line of a file left out because a path of it is too long: the local one, or the
// one inside the package, which the kit refuses when no receiver could write it.
void SkipTooLong(const QString& path, int length) {
    TraceDebug(path + " [error: path is too long, skip this file]" +
               " length=" + QString::number(length));
}

FileEntity_t* NewEntry() {
    auto* entry = new FileEntity_t;
    std::memset(entry, 0, sizeof(*entry));
    return entry;
}

bool OverLimit(const PackageBuild& build) {
    return build.entries.size() > kPackageEntryLimit;
}

void Merge(PackageBuild& build) {
    FileEntity_t* merged = NewEntry();
    if (BuildAppendFileEnt(build.smallfileEntList, merged, build.members) == 0) {
        build.entries.append(merged);
        build.smallfileEntList.clear();
    } else {
        delete merged;
    }
}

PendingSmallFile Pending(const FileEntity_t& entry) {
    PendingSmallFile pending;
    pending.name = entry.name;
    pending.path = entry.path;
    pending.absolutePath = entry.absolutePath;
    pending.digest = entry.digest;
    pending.size = entry.size;
    pending.type = entry.type;
    pending.mode = entry.mode;
    pending.digestMethod = entry.digestMethod;
    pending.encryptionType = entry.encryptionType;
    pending.encryptionBlockSize = entry.encryptionBlockSize;
    return pending;
}

// The plain entry of a small file that stayed alone.
FileEntity_t* PlainEntry(const PendingSmallFile& pending) {
    FileEntity_t* entry = NewEntry();
    CopyText(pending.name, entry->name);
    entry->type = pending.type;
    entry->mode = pending.mode;
    entry->size = pending.size;
    CopyText(pending.path, entry->path);
    CopyText(pending.absolutePath, entry->absolutePath);
    entry->digestMethod = pending.digestMethod;
    CopyText(pending.digest, entry->digest);
    entry->encryptionType = pending.encryptionType;
    entry->encryptionBlockSize = pending.encryptionBlockSize;
    return entry;
}

}  // namespace

PackageBuild::~PackageBuild() {
    FreeFileEntList(entries);
    FreeSFileList(members);
    // A build of many small files freed its records of them (some 500 bytes a file) below the
    // member tables it left to the transfers.
    GiveFreedPagesBack();
}

void FreeFileEntList(QList<FileEntity_t*>& list) {
    qDeleteAll(list);
    list.clear();
}

void FreeSFileList(QList<SFile*>& list) {
    qDeleteAll(list);
    list.clear();
}

int ZipFolder(const QString& folder, const QString& zipPath) {
    QFileInfo info(folder);
    const QString parent = info.absolutePath();
    const QString name = info.fileName();
    // "--" keeps a bundle named like an option ("-v", "--help") a name.
    const QStringList arguments = {"-r", zipPath, "--", name};
    TraceDebug("cd " + parent + " && zip " + arguments.join(' '));
    QProcess zip;
    zip.setWorkingDirectory(parent);
    zip.setProcessChannelMode(QProcess::MergedChannels);
    zip.start("zip", arguments);
    if (zip.waitForStarted(-1)) zip.waitForFinished(-1);
    return QFileInfo(zipPath).isFile() ? 0 : -1;
}

QString ZipBundle(const QString& bundle, const QString& tempDir) {
    const QString folder = tempDir + "/" + QString::number(RandomNumber());
    QDir().mkpath(folder);
    const QString zipPath = folder + "/" + QFileInfo(bundle).fileName() + ".zip";
    QFile::remove(zipPath);
    return ZipFolder(bundle, zipPath) == 0 ? zipPath : QString();
}

int BuildFileEnt(const QString& path, const QString& relPath, int encryptionType, int mtuSize,
                 int digestMethod, FileEntity_t* entry) {
    QFileInfo info(path);
    if (!info.exists()) return -1;
    // A chosen link is sent as the file it names now: the transfer opens its source without
    // following links, so that nothing put in the file's place later is read.
    const QByteArray absolute = (info.isSymLink() ? info.canonicalFilePath() : path).toUtf8();
    if (absolute.size() >= kPathFieldBytes) {
        SkipTooLong(path, absolute.size());
        return -1;
    }
    const QByteArray inPackage = (relPath + (info.isDir() ? QString() : info.fileName())).toUtf8();
    if (inPackage.size() > NRX_PACKAGE_PATH_MAX) {
        SkipTooLong(path, inPackage.size());
        return -1;
    }
    if (IsSpecialFile(path)) {
        TraceDebug(path + " [error: not a regular file, skip this file]");
        return -1;
    }
    CopyText(info.fileName(), entry->name);
    CopyText(relPath, entry->path);
    CopyText(absolute, entry->absolutePath);
    entry->composition = 0;
    entry->digestMethod = digestMethod;
    entry->encryptionType = encryptionType;
    entry->encryptionBlockSize = mtuSize;
    if (info.isDir()) {
        entry->type = 0;
        entry->mode = kFolderMode;
        entry->size = 0;
        return 0;
    }
    entry->type = 1;
    entry->mode = FileMode(path);
    entry->size = info.size();
    CopyText(FileDigest(path, digestMethod), entry->digest);
    return 0;
}

int BuildAppendFileEnt(const QList<PendingSmallFile>& pending, FileEntity_t* entry,
                       QList<SFile*>& members) {
    if (pending.size() < 2) return -1;
    const QString suffix =
        QString::asprintf(".%u-%d%s", RandomNumber(), pending.size(), ".norix.append");
    const PendingSmallFile& first = pending.first();
    const QString mergedPath = QString::fromUtf8(first.absolutePath) + suffix;

    QList<SFile*> made;
    for (const PendingSmallFile& small : pending) {
        auto* member = new SFile;
        member->file_abs = QString::fromUtf8(small.absolutePath);
        member->file_path = QString::fromUtf8(small.path + small.name);
        member->file_size = static_cast<uint64_t>(small.size);
        member->file_mode = small.mode;
        member->combination_fname = mergedPath;
        // The file as the package takes it: only this file is ever sent as the member.
        member->source = varn::IdentifyFile(small.absolutePath.constData());
        made.append(member);
    }
    std::printf("31 %d %d\n", made.size(), static_cast<int>(made.size() * sizeof(MergedFileEntry)));
    std::unique_ptr<const MergedFileTable> table;
    try {
        table = std::make_unique<const MergedFileTable>(made);
        std::printf("ok\n");
    } catch (const std::bad_alloc&) {
        std::printf("failed\n");
        FreeSFileList(made);
        return -1;
    }
    const int64_t streamSize = mfile_get_size(table->Entries(), table->Count());
    if (streamSize < 0) {
        FreeSFileList(made);
        return -1;
    }
    entry->composition = kMergedComposition;
    CopyText(QString::fromUtf8(first.name) + suffix, entry->name);
    entry->type = 1;
    entry->mode = kFolderMode;
    entry->size = streamSize;
    CopyText(QByteArray("/"), entry->path);
    CopyText(mergedPath, entry->absolutePath);
    entry->digestMethod = 0;
    entry->encryptionType = kMergedEncryptionType;
    entry->encryptionBlockSize = kMergedBlockSize;
    members.append(made);
    return 0;
}

void AddWithSmallFileRule(FileEntity_t* entry, const PackageSettings& settings, quint64& levelTotal,
                          const char* mergeLine, PackageBuild& build) {
    const bool small = settings.treatSmallFileType != 0 &&
                       static_cast<quint64>(entry->size) < settings.smallFileUnit;
    if (!small) {
        build.entries.append(entry);
        return;
    }
    build.smallfileEntList.append(Pending(*entry));
    levelTotal += static_cast<quint64>(entry->size);
    delete entry;
    if (levelTotal >= settings.mergeFileUnit ||
        build.smallfileEntList.size() > kMergePendingLimit) {
        std::printf(mergeLine, build.smallfileEntList.size());
        std::fflush(stdout);
        Merge(build);
        levelTotal = 0;
    }
}

void CollectFolderEntsV3(const QString& folder, const QString& relRoot, int walkFolders,
                         const PackageSettings& settings, PackageBuild& build) {
    QDir dir(folder);
    if (!dir.exists()) return;
    QFileInfoList files;
    QFileInfoList subfolders;
    if (walkFolders != 0) {
        files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        subfolders =
            dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    if (files.isEmpty() && subfolders.isEmpty()) {
        if (OverLimit(build)) return;
        FileEntity_t* entry = NewEntry();
        if (BuildFileEnt(folder, relRoot, settings.encryptionType, settings.mtuSize,
                         settings.digestMethod, entry) == 0) {
            ++build.dirNumEmpty;
            build.entries.append(entry);
        } else {
            delete entry;
        }
        return;
    }
    quint64 levelTotal = 0;
    for (const QFileInfo& file : files) {
        if (OverLimit(build)) return;
        if (!settings.keepDsStore && file.fileName() == ".DS_Store") continue;
        FileEntity_t* entry = NewEntry();
        if (BuildFileEnt(file.absoluteFilePath(), relRoot, settings.encryptionType,
                         settings.mtuSize, settings.digestMethod, entry) != 0) {
            delete entry;
            continue;
        }
        ++build.fileNumTotal;
        AddWithSmallFileRule(entry, settings, levelTotal, "smallfileEntList: %d\n", build);
    }
    for (const QFileInfo& subfolder : subfolders) {
        if (OverLimit(build)) return;
        // A linked folder is not descended into: a link back up the tree would never end,
        // and a link to a folder already in the package would send its files twice.
        if (subfolder.isSymLink()) continue;
        CollectFolderEntsV3(subfolder.absoluteFilePath(), relRoot + subfolder.fileName() + "/",
                            walkFolders, settings, build);
    }
}

int FinishPendingEntries(PackageBuild& build) {
    if (build.smallfileEntList.size() >= 2) {
        if (OverLimit(build)) return kPackageTooManyEntries;
        Merge(build);
    }
    while (!build.smallfileEntList.isEmpty()) {
        if (OverLimit(build)) return kPackageTooManyEntries;
        build.entries.append(PlainEntry(build.smallfileEntList.takeFirst()));
    }
    return OverLimit(build) ? kPackageTooManyEntries : 0;
}

int CollectPackageEntries(const PackageSettings& settings, const QStringList& fileNames,
                          const QStringList& folderNames, int walkFolders, PackageBuild& build) {
    QStringList folders = folderNames;
    quint64 levelTotal = 0;
    for (const QString& chosen : fileNames) {
        QString path = chosen;
        if (QFileInfo(path).isDir()) {
            path = ZipBundle(chosen, settings.tempDir);
            if (path.isEmpty()) {
                folders.append(chosen);
                continue;
            }
        }
        if (OverLimit(build)) return kPackageTooManyEntries;
        FileEntity_t* entry = NewEntry();
        if (BuildFileEnt(path, "/", settings.encryptionType, settings.mtuSize,
                         settings.digestMethod, entry) != 0) {
            delete entry;
            continue;
        }
        ++build.fileNumTotal;
        AddWithSmallFileRule(entry, settings, levelTotal, "BuildAppendFileEnt %d\n", build);
    }
    for (const QString& folder : folders) {
        if (OverLimit(build)) return kPackageTooManyEntries;
        CollectFolderEntsV3(folder, "/" + QFileInfo(folder).fileName() + "/", walkFolders, settings,
                            build);
    }
    return FinishPendingEntries(build);
}

int CreateKitPackage(NRXHandle_t* kit, KitPackageCall call, const QString& projectId,
                     const QString& title, const QString& notes, const QStringList& receiverIds,
                     const PackageBuild& build, QString& pkgId) {
    std::unique_ptr<FileEntity_t[]> array(new (std::nothrow) FileEntity_t[build.entries.size()]);
    if (!array) return -1;
    for (int i = 0; i < build.entries.size(); ++i) array[i] = *build.entries[i];
    std::vector<char> receivers(static_cast<size_t>(receiverIds.size()) * kReceiverSlotBytes, 0);
    for (int i = 0; i < receiverIds.size(); ++i) {
        const QByteArray id = receiverIds[i].toUtf8();
        std::memcpy(receivers.data() + i * kReceiverSlotBytes, id.constData(),
                    std::min(id.size(), kReceiverIdBytes - 1));
    }
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    const QByteArray project = projectId.toUtf8();
    const QByteArray titleText = title.toUtf8();
    const QByteArray notesText = notes.toUtf8();
    const char* receiverSlots = receiverIds.isEmpty() ? nullptr : receivers.data();
    const int result =
        call == KitPackageCall::V3
            ? NRXC_CreatePackageV3(kit, project.constData(), titleText.constData(),
                                   notesText.constData(), receiverSlots, receiverIds.size(),
                                   array.get(), build.entries.size(), build.fileNumTotal, 0,
                                   build.dirNumEmpty, &package)
            : NRXC_CreatePackage(kit, project.constData(), titleText.constData(),
                                 notesText.constData(), receiverSlots, receiverIds.size(),
                                 array.get(), build.entries.size(), &package);
    if (result != 0) return result;
    package.packageId[sizeof(package.packageId) - 1] = '\0';
    pkgId = QString::fromUtf8(package.packageId);
    return 0;
}

QString PackageCountLine(const char* operation, const PackageBuild& build) {
    return QString("[%1] fileNumVirtual: 0, fileNumTotal: %2, dirNumTotal: 0, dirNumEmpty: %3")
        .arg(operation)
        .arg(build.fileNumTotal)
        .arg(build.dirNumEmpty);
}
