/*
 * Decides from the direction, stop code and failure count what becomes of a stopped transfer.
 * ClassifyStop first settles the codes that ignore the count, then searches the table of the
 * direction for the group whose span holds the code; a retried range there gives a counted retry
 * with the group's trace text. Whatever is left ends as a final stop.
 */
#include "core/StopRules.h"

#include <vector>

namespace {

struct Range {
    int first;
    int last;
};

// Both ends of a range belong to it. A code inside tested but in none of the retried ranges is
// final, so a retried range only has effect within tested.
struct CountedGroup {
    Range tested;
    std::vector<Range> retried;
    const char* trace;
};

bool In(const Range& range, int code) {
    return code >= range.first && code <= range.last;
}

bool InAny(const std::vector<Range>& ranges, int code) {
    for (const Range& range : ranges) {
        if (In(range, code)) return true;
    }
    return false;
}

const CountedGroup kUploadGroups[] = {
    {{-500, -396},
     {{-500, -497}, {-495, -494}, {-492, -477}, {-400, -400}, {-398, -396}},
     "zelt error, fileId: %1, errCode: %2, retrying: %3"},
    {{1, 25},
     {{1, 2}, {4, 7}, {9, 11}, {14, 14}, {16, 17}, {22, 22}, {25, 25}},
     "norixkit error, fileId: %1, errCode: %2, retrying: %3"},
    {{101, 119},
     {{102, 102}, {105, 108}, {110, 110}},
     "NorixCore error, fileId: %1, errCode: %2, retrying: %3"},
    {{1001, 1092},
     {{1001, 1027}, {1029, 1092}},
     "libcurl error, fileId: %1, errCode: %2, retrying: %3"},
    {{1101, 1254},
     {{1120, 1120},
      {1147, 1148},
      {1150, 1158},
      {1163, 1163},
      {1165, 1170},
      {1196, 1196},
      {1199, 1199},
      {1246, 1247}},
     "Server error, fileId: %1, errCode: %2, retrying: %3"},
};

// The last three groups are copied by index, so kUploadGroups must be built first and keep its
// order. Both tables need the same number of groups, or the conditional in ClassifyStop's loop
// would no longer yield one array type.
const CountedGroup kDownloadGroups[] = {
    {{-500, -396},
     {{-500, -497}, {-495, -494}, {-492, -484}, {-482, -477}, {-400, -400}, {-398, -396}},
     "zelt error, fileId: %1, errCode: %2, retrying: %3"},
    {{1, 25},
     {{1, 2}, {4, 7}, {9, 11}, {14, 14}, {16, 17}, {22, 22}, {25, 25}},
     "NorixKit error, fileId: %1, errCode: %2, retrying: %3"},
    kUploadGroups[2],
    kUploadGroups[3],
    kUploadGroups[4],
};

}  // namespace

StopRule ClassifyStop(NRXDirection direction, int code, int failures) {
    // 16 and 18 are retried at once, never counted, whatever the count says.
    if (code == NRX_E_SEGMENT_ORDER || code == NRX_E_PROTOCOL_FINAL) {
        return {StopRule::RetryUncounted, nullptr};
    }
    const bool download = direction == NRX_DOWNLOAD;
    if (download && code == NRX_E_TEMP_DAMAGED) return {StopRule::RetryUncounted, nullptr};
    if (download && code == NRX_E_SENDER_INCOMPLETE) return {StopRule::RetryAndDisable, nullptr};

    for (const CountedGroup& group : download ? kDownloadGroups : kUploadGroups) {
        // A file at its limit goes on to the next group, which (the ranges being apart)
        // never holds the code: it ends as a final stop.
        if (!In(group.tested, code) || failures >= kMaxCountedRetries) continue;
        if (InAny(group.retried, code)) return {StopRule::RetryCounted, group.trace};
        // An upload with code 3 ends here: 1 to 25 holds it, but no retried range does. Code 4 is
        // retried at 49 failures and final at 50.
        break;
    }
    return {StopRule::StopFinal, nullptr};
}
