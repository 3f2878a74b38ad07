/*
 * Fetches a file's sender segments from the server; each retry starts from an emptied list, so
 * segments of a timed-out attempt are neither leaked nor doubled.
 */
#include "rest/SegmentStates.h"

#include "CDataStruct.h"
#include "rest/CHttpSession.h"
#include "rest/TransferRetry.h"

namespace Norix {

int AskSenderSegments(CHttpSession* rest, int direction, const std::string& fileId,
                      NRXSegmentList* segments) {
    if (!rest) return NRX_E_PART_MISSING;
    return RetryWhileTimedOut([&] {
        DestroySegmentList(*segments);
        segments->clear();
        return rest->GetFileSenderSegList(direction, fileId, segments);
    });
}

}  // namespace Norix
