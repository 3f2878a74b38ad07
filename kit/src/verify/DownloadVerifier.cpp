#include "verify/DownloadVerifier.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/KitLog.h"
#include "compress/file_compress.h"
#include "filemem/PartialFile.h"
#include "filemem/RecordStates.h"
#include "member_file.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"
#include "verify/ReceivedData.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

// The journal of the download's unpacking, recorded with the download in the store: a
// journal beside the container that is not this one is not the kit's. The verification's
// thread.
class StoredJournal : public varn::JournalLedger {
public:
    StoredJournal(NRXFile_t* file, std::function<bool()> persist)
        : file_(file), persist_(std::move(persist)) {}

    bool Recorded(uint64_t* device, uint64_t* inode) override {
        std::shared_lock<std::shared_mutex> lock(file_->Lock);
        *device = file_->UnpackJournal.device;
        *inode = file_->UnpackJournal.inode;
        return file_->UnpackJournal.known;
    }
    bool Record(bool known, uint64_t device, uint64_t inode) override {
        {
            std::unique_lock<std::shared_mutex> lock(file_->Lock);
            file_->UnpackJournal = varn::FileIdentity{};
            file_->UnpackJournal.known = known;
            file_->UnpackJournal.device = device;
            file_->UnpackJournal.inode = inode;
        }
        return persist_();
    }

private:
    NRXFile_t* const file_;
    const std::function<bool()> persist_;
};

bool Listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The resume files of the segments to fetch again, gone or empty, so that none claims their
// blocks, and the pieces kept of them; false when a file can be neither.
bool ForgetSegments(const NRXFile_t* file, const DownloadFacts& facts,
                    const std::vector<std::string>& ids) {
    const std::string folder = FolderOf(facts.finalPath);
    for (NRXSegment_t* segment : file->SegmentList)
        if (segment && Listed(ids, segment->Segment_ID) && !ForgetResumeFile(folder, segment))
            return false;
    return true;
}

}  // namespace

void DownloadVerifier::Verify(const std::string& fileId, bool* done, bool final, int* stopCode) {
    *done = false;
    std::optional<LoadedFile> loaded;
    session_.WithSessionParts(
        [&] { loaded.emplace(session_.Handle()->cache.get(), NRX_DOWNLOAD, fileId); });
    NRXFile_t* file = loaded ? loaded->get() : nullptr;
    if (!file) return;
    const DownloadFacts facts = FactsOf(file);
    // The record stored as it stands: no more once the session ended.
    const std::function<bool()> persist = [&] {
        bool stored = false;
        session_.WithSessionParts(
            [&] { stored = session_.Handle()->store->PersistentFileInfo(NRX_DOWNLOAD, file); });
        return stored;
    };
    StoredJournal journal(file, persist);
    const varn::LedgerScope ledger(&journal);
    Placed placed{facts.finalPath};
    std::vector<std::string> differing;
    Outcome outcome = CheckReceived(
        fileId, facts, &placed, &differing, [this] { return session_.StopAsked(); },
        [&](int fd, varn::FileIdentity* sealed) {
            // Within the session's parts: a thread left behind changes nothing of the data.
            return session_.WithSessionParts([&] {
                *sealed = PartialFile::Seal(fd);
                if (!sealed->known) return;
                {
                    std::unique_lock<std::shared_mutex> lock(file->Lock);
                    file->PartialIdentity = *sealed;
                }
                session_.Handle()->store->PersistentFileInfo(NRX_DOWNLOAD, file);
            });
        });
    // A check or an unpacking cut short by a stop is no verdict, and neither is one that
    // ended after it (the next session may be fetching the file again by then): the file
    // stays in state 4; data already moved into place is found there next time, and an
    // unpacking done again first takes away what this one made.
    if (outcome == Outcome::Stopped || session_.StopAsked()) return;
    if (outcome == Outcome::Refetch && !ForgetSegments(file, facts, differing))
        outcome = Outcome::Changed;
    if (outcome == Outcome::Refetch) {
        // Written over by someone else while the kit received it, or since: those segments
        // are fetched again into the same file, never verified with other bytes.
        NRXLOG_ERROR(
            "Verify download file: %s holds other bytes than received in %zu segments, "
            "fetched again",
            fileId.c_str(), differing.size());
        for (NRXSegment_t* segment : file->SegmentList)
            if (segment && Listed(differing, segment->Segment_ID))
                SetSegState(segment, kSegmentRedo);
        session_.WriteState(file, kFileStopped);
        *stopCode = NRX_E_TEMP_DAMAGED;
        return;
    }
    if (outcome == Outcome::Changed) {
        // Fetched again from the first segment, as when the data went missing: whatever
        // it holds is no proof of the sender's bytes, nor a reason to give the file up.
        NRXLOG_ERROR("Verify download file: %s changed since it was received, fetched again",
                     fileId.c_str());
        PartialFile(DownloadTempPath(facts.finalPath, fileId)).Remove(facts.partial);
        {
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            file->PartialIdentity = varn::FileIdentity{};
        }
        session_.WriteState(file, kFileStopped, kSegmentRedo);
        *stopCode = NRX_E_TEMP_DAMAGED;
        return;
    }
    if (outcome == Outcome::UnpackFailed) {
        // Whole, but not in place: the data stays as received, and a later start finds it
        // complete and unpacks it again.
        session_.WriteState(file, kFileStopped);
        *stopCode = NRX_E_UNPACK_FAILED;
        return;
    }
    if (outcome == Outcome::Verified) {
        *done = true;
        if (!placed.container) {
            // The record keeps the name the data now has.
            std::unique_lock<std::shared_mutex> lock(file->Lock);
            file->FilePath_Abs = placed.path;
        }
        session_.WriteState(file, kFileFinished);
        // Its members are in place and recorded: the container has done its part. Only the
        // file checked goes: whatever came to stand at its name meanwhile stays.
        if (placed.container) {
            if (!varn::RemoveIfSame(placed.path.c_str(), placed.data.device, placed.data.inode))
                NRXLOG_WARNING("%s is no longer the container received and stays",
                               placed.path.c_str());
            varn::ForgetUnpacking(placed.path);
        }
        return;
    }
    if (!final) return;
    // The next transfer fetches the whole file again.
    if (facts.type != kFileTypeFolder && facts.size != 0)
        PartialFile(DownloadTempPath(facts.finalPath, fileId)).Remove(facts.partial);
    session_.WriteState(file, kFileStopped, kSegmentRedo);
}

}  // namespace Norix
