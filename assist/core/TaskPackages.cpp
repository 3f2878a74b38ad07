// Package building for the task service: from the user's choice and from transfer-gate
// entries. The session guard, the settings copied once, the entries collected by package
// building, the package made by the kit, the merged members stored. The builds over the
// kit's first package call keep ".DS_Store" files and write no counting line.
#include "core/TaskService.h"

#include "base/TraceDebug.h"
#include "core/CoreResult.h"
#include "core/IOContext.h"
#include "core/PackageBuilder.h"
#include "core/PortalFile.h"

#include "dispatch/NorixDao.h"

#include <QFileInfo>

#include <cstring>

namespace {

// What a package build reads of the settings.
PackageSettings PackageSettingsOf(const TaskSettings& taskSettings) {
    const SettingOptions& options = taskSettings.options;
    PackageSettings settings;
    settings.encryptionType = options.EncryptionType;
    settings.mtuSize = options.MtuSize;
    settings.treatSmallFileType = options.TreatSmallFileType;
    settings.digestMethod = options.DigestMethod;
    settings.smallFileUnit = options.SmallFileUnit;
    settings.mergeFileUnit = options.MergeFileUnit;
    settings.tempDir = taskSettings.tempDir;
    return settings;
}

}  // namespace

// The kit handle, read under the session lock but used without it: the kit's package call
// waits for the server and must not hold back a close.
NRXHandle_t* TaskService::SessionKit() {
    return m_Host.UseSession().parts.kit;
}

int TaskService::CreateChosenPackage(KitPackageCall call, bool mergeSmallFiles,
                                     const QString& projectID, const QString& title,
                                     const QString& notes, const QStringList& receiverIDs,
                                     const QStringList& fileNames, const QStringList& folderNames,
                                     int walkFolders, QString& pkgID) {
    if (int guard = m_Host.UseSession().guard) return guard;
    if (!StoreCanRecordTask()) return CORE_NOT_STORED;
    PackageSettings settings = PackageSettingsOf(m_Host.CopyTaskSettings());
    if (!mergeSmallFiles) settings.treatSmallFileType = 0;
    settings.keepDsStore = call == KitPackageCall::First;
    PackageBuild build;
    if (int result = CollectPackageEntries(settings, fileNames, folderNames, walkFolders, build)) {
        return result;
    }
    if (call == KitPackageCall::V3) TraceDebug(PackageCountLine("CreatePackageV3", build));
    if (int result = CreateKitPackage(SessionKit(), call, projectID, title, notes, receiverIDs,
                                      build, pkgID)) {
        return result;
    }
    if (build.members.isEmpty()) return CORE_OK;
    // The session may have closed meanwhile; its store and context are then gone.
    SessionUse use = m_Host.UseSession();
    if (!use.parts.dao || !use.parts.dao->InsertSmallFile(&build.members)) {
        return CORE_NOT_STORED;
    }
    if (use.parts.io) {
        use.parts.io->AppendMembers(build.members);
        build.members.clear();
    }
    return CORE_OK;
}

int TaskService::CreateGatePackage(KitPackageCall call, const QString& projectID,
                                   const QString& title, const QString& notes,
                                   const QStringList& receiverIDs, const QList<PortalFile*>& files,
                                   const QList<PortalFile*>& folders, int walkFolders,
                                   QString& pkgID) {
    if (int guard = m_Host.UseSession().guard) return guard;
    if (!StoreCanRecordTask()) return CORE_NOT_STORED;
    PackageSettings settings = PackageSettingsOf(m_Host.CopyTaskSettings());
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
        if (build.entries.size() > kPackageEntryLimit) return CORE_TOO_MANY_ENTRIES;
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
        if (build.entries.size() > kPackageEntryLimit) return CORE_TOO_MANY_ENTRIES;
        CollectFolderEntsV3(
            folder->filePath,
            folder->relativePath + "/" + QFileInfo(folder->filePath).fileName() + "/", walkFolders,
            settings, build);
    }
    if (int result = FinishPendingEntries(build)) return result;
    if (call == KitPackageCall::V3) TraceDebug(PackageCountLine("CreatePackagePortalV3", build));
    return CreateKitPackage(SessionKit(), call, projectID, title, notes, receiverIDs, build, pkgID);
}
