// Package creation from the user's choice (CreatePackageV3) and from transfer-gate entries
// (CreatePackagePortalV3): the session guard, the settings copied once, the entries
// collected by package building, the package made by the kit, the merged members stored.
// The same builds over the kit's first package call (CreatePackage,
// CreatePackageTreatSmallFileGeneral, CreatePackagePortal) keep ".DS_Store" files and write
// no counting line.
#include "core/NorixCore.h"

#include "core/IOContext.h"
#include "core/PackageBuilder.h"
#include "core/PortalFile.h"
#include "base/TraceDebug.h"
#include "core/SettingsStore.h"

#include "dispatch/NorixDao.h"

#include <QFileInfo>

#include <cstring>

namespace {

constexpr int kMembersNotStored = 5;  // also: the task store cannot record the package's task

}  // namespace

PackageSettings NorixCore::CopyPackageSettings() {
    const SettingOptions stored = m_Settings->Get();
    PackageSettings settings;
    settings.encryptionType = stored.EncryptionType;
    settings.mtuSize = stored.MtuSize;
    settings.treatSmallFileType = stored.TreatSmallFileType;
    settings.digestMethod = stored.DigestMethod;
    settings.smallFileUnit = stored.SmallFileUnit;
    settings.mergeFileUnit = stored.MergeFileUnit;
    settings.tempDir = m_Session->TempDir();
    return settings;
}

int NorixCore::CreatePackageV3(const QString& projectID, const QString& title,
                               const QString& notes, QStringList receiverIDs,
                               const QStringList& fileNames, const QStringList& folderNames,
                               int walkFolders, QString& pkgID) {
    return CreateChosenPackage(KitPackageCall::V3, true, projectID, title, notes, receiverIDs,
                               fileNames, folderNames, walkFolders, pkgID);
}

int NorixCore::CreatePackage(const QString& projectID, const QString& title,
                             const QString& notes, QStringList receiverIDs,
                             const QStringList& fileNames, const QStringList& folderNames,
                             int walkFolders, QString& pkgID) {
    return CreateChosenPackage(KitPackageCall::First, true, projectID, title, notes,
                               receiverIDs, fileNames, folderNames, walkFolders, pkgID);
}

int NorixCore::CreatePackageTreatSmallFileGeneral(const QString& projectID, const QString& title,
                                                  const QString& notes, QStringList receiverIDs,
                                                  const QStringList& fileNames,
                                                  const QStringList& folderNames,
                                                  int walkFolders, QString& pkgID) {
    return CreateChosenPackage(KitPackageCall::First, false, projectID, title, notes,
                               receiverIDs, fileNames, folderNames, walkFolders, pkgID);
}

int NorixCore::CreateChosenPackage(KitPackageCall call, bool mergeSmallFiles,
                                   const QString& projectID, const QString& title,
                                   const QString& notes, const QStringList& receiverIDs,
                                   const QStringList& fileNames, const QStringList& folderNames,
                                   int walkFolders, QString& pkgID) {
    if (int guard = CheckSession()) return guard;
    if (!m_Session->StoreCanRecordTask()) return kMembersNotStored;
    PackageSettings settings = CopyPackageSettings();
    if (!mergeSmallFiles) settings.treatSmallFileType = 0;
    settings.keepDsStore = call == KitPackageCall::First;
    PackageBuild build;
    if (int result = CollectPackageEntries(settings, fileNames, folderNames, walkFolders, build)) {
        return result;
    }
    if (call == KitPackageCall::V3) TraceDebug(PackageCountLine("CreatePackageV3", build));
    if (int result = CreateKitPackage(m_Session->KitHandle(), call, projectID, title, notes,
                                      receiverIDs, build, pkgID)) {
        return result;
    }
    if (build.members.isEmpty()) return CORE_OK;
    // The session may have closed meanwhile; its store and context are then gone.
    const SessionUse session = UseSession();
    NorixDao* const dao = session.parts.dao;
    if (!dao || !dao->InsertSmallFile(&build.members)) return kMembersNotStored;
    if (session.parts.io) {
        session.parts.io->AppendMembers(build.members);
        build.members.clear();
    }
    return CORE_OK;
}

int NorixCore::CreatePackagePortalV3(const QString& projectID, const QString& title,
                                     const QString& notes, QStringList receiverIDs,
                                     const QList<PortalFile*>& files,
                                     const QList<PortalFile*>& folders, int walkFolders,
                                     QString& pkgID) {
    return CreateGatePackage(KitPackageCall::V3, projectID, title, notes, receiverIDs, files,
                             folders, walkFolders, pkgID);
}

int NorixCore::CreatePackagePortal(const QString& projectID, const QString& title,
                                   const QString& notes, QStringList receiverIDs,
                                   const QList<PortalFile*>& files,
                                   const QList<PortalFile*>& folders, int walkFolders,
                                   QString& pkgID) {
    return CreateGatePackage(KitPackageCall::First, projectID, title, notes, receiverIDs, files,
                             folders, walkFolders, pkgID);
}

int NorixCore::CreateGatePackage(KitPackageCall call, const QString& projectID,
                                 const QString& title, const QString& notes,
                                 const QStringList& receiverIDs, const QList<PortalFile*>& files,
                                 const QList<PortalFile*>& folders, int walkFolders,
                                 QString& pkgID) {
    if (int guard = CheckSession()) return guard;
    if (!m_Session->StoreCanRecordTask()) return kMembersNotStored;
    PackageSettings settings = CopyPackageSettings();
    settings.treatSmallFileType = 0;
    settings.keepDsStore = call == KitPackageCall::First;
    PackageBuild build;
    QList<PortalFile*> folderCopy = folders;
    for (PortalFile* file : files) {
        if (QFileInfo(file->filePath).isDir()) {
            const QString zipPath = ZipBundle(file->filePath, settings.tempDir);
            if (zipPath.isEmpty()) {
                folderCopy.append(file);
                continue;
            }
            file->filePath = zipPath;
        }
        if (build.entries.size() > kPackageEntryLimit) return kPackageTooManyEntries;
        ++build.fileNumTotal;
        auto* entry = new FileEntity_t;
        std::memset(entry, 0, sizeof(*entry));
        if (BuildFileEnt(file->filePath, file->relativePath, settings.encryptionType,
                         settings.mtuSize, settings.digestMethod, entry) == 0) {
            build.entries.append(entry);
        } else {
            delete entry;
        }
    }
    for (const PortalFile* folder : folderCopy) {
        if (build.entries.size() > kPackageEntryLimit) return kPackageTooManyEntries;
        CollectFolderEntsV3(folder->filePath,
                            folder->relativePath + "/" + QFileInfo(folder->filePath).fileName() +
                                "/",
                            walkFolders, settings, build);
    }
    if (int result = FinishPendingEntries(build)) return result;
    if (call == KitPackageCall::V3) TraceDebug(PackageCountLine("CreatePackagePortalV3", build));
    return CreateKitPackage(m_Session->KitHandle(), call, projectID, title, notes, receiverIDs,
                            build, pkgID);
}
