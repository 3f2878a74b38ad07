// The files an upload sends are those its records hold from the task's creation (plain
// files) or the package's building (members of merged entries), across stops, starts and
// restarts: the file-access callbacks refuse any other, and a stop that such a refusal
// caused ends the file with the code of a changed source instead of a retry.
#include "core/UserSession.h"

#include "core/IOContext.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixUploadDispatch.h"

void UserSession::ExpectUploadSources(const QString& fileId) {
    RealTimeFile file;
    if (!m_IOContext || m_UploadDispatch->GetRealTimeFile(fileId, file) != 0) return;
    if (file.fileComposition == kMergedEntry) {
        for (const SFile& member : m_IOContext->AdoptMemberSources(file.filePathAbs)) {
            if (m_Dao) m_Dao->UpdateSmallFileSource(member);
        }
        return;
    }
    varn::FileIdentity source = m_UploadDispatch->GetFileSource(fileId);
    if (!source.known) {
        source = IdentifySource(file.filePathAbs);
        m_UploadDispatch->AdoptFileSource(fileId, source);
    }
    m_IOContext->uploadSources.Expect(QFile::encodeName(file.filePathAbs), source);
}

int UserSession::SourceChangeCode(const QString& fileId) {
    RealTimeFile file;
    if (!m_IOContext || m_UploadDispatch->GetRealTimeFile(fileId, file) != 0) return 0;
    if (file.fileComposition == kMergedEntry) {
        return m_IOContext->MembersHold(file.filePathAbs) ? 0 : NRX_E_FILE_RECORD;
    }
    const varn::FileIdentity source = m_UploadDispatch->GetFileSource(fileId);
    if (!source.known) return 0;  // taken at the transfer's start: none to hold yet
    return IdentifySource(file.filePathAbs) == source ? 0 : NRX_E_SOURCE_CHANGED;
}
