// The REST client's answer parsers. Input byte 0 picks the parser and the direction
// (rest_parsers.h); the rest is the answer text. Records parse into
// the caller's list and copy into the exported fixed-width records; segment positions
// follow the answer's order; a finished download has every segment moved; the log's
// redaction leaves no secret member readable.
#include <strings.h>

#include <cstring>
#include <string>

#include "CDataStruct.h"
#include "api/KitRecords.h"
#include "base/KitLog.h"
#include "fuzz_support.h"
#include "rest/CHttpSession.h"
#include "rest/RestJson.h"
#include "rest_parsers.h"

namespace {

using Norix::CHttpSession;

// Built on first use and kept for the whole run, because some of the parsers are members that need
// a session object. Anything such a call stores in it is still there for the next input.
CHttpSession& Session() {
    static Norix::CHttpSessionConnect session("fuzz.invalid", "192.0.2.1", 1);
    return session;
}

// Takes over the records: the list is destroyed at the end, so nothing may use a file after this
// call. Parsers that fill no files leave the list empty and the loop does nothing.
void CheckFiles(Norix::NRXFileList& files, int direction) {
    for (Norix::NRXFile_t* file : files) {
        FUZZ_CHECK(file != nullptr);
        for (size_t i = 0; i < file->SegmentList.size(); ++i) {
            FUZZ_CHECK(file->SegmentList[i]->SegIndex == static_cast<int32_t>(i));
            if (direction == 1 && file->FileState == 2) {
                FUZZ_CHECK(file->SegmentList[i]->SegState == 2);
            }
        }
        // The record starts uninitialised, so the last byte of fileId is zero only if the copy
        // wrote it, even for an id longer than the field.
        FileStat_t stat;
        Norix::FillFileStat(*file, &stat);
        FUZZ_CHECK(stat.fileId[sizeof stat.fileId - 1] == 0);
    }
    Norix::DestroyFileList(files);
}

void CheckPackage(const Norix::NRXPackageStat_t& package) {
    PackageStat_t stat;
    Norix::FillPackageStat(package, &stat);
    FUZZ_CHECK(stat.title[sizeof stat.title - 1] == 0);
}

bool IsSecret(const char* name) {
    for (const char* secret : {"password", "token", "app_key", "x-us-token"}) {
        // cJSON gives array elements no name, hence the null test. Case is ignored, so "Token"
        // counts as "token".
        if (name && strcasecmp(name, secret) == 0) return true;
    }
    return false;
}

// Walks the children depth first; the item passed in is not tested itself. A string under a secret
// name must be exactly the mask, and objects or arrays are entered whatever their name.
void CheckNoSecret(const cJSON* item) {
    for (const cJSON* child = item->child; child; child = child->next) {
        if (cJSON_IsString(child) && IsSecret(child->string)) {
            FUZZ_CHECK(std::strcmp(child->valuestring, "***") == 0);
        }
        CheckNoSecret(child);
    }
}

// Text that does not parse must come back unchanged. Text that parses must still parse after
// masking, or the tree could not be searched for secrets.
void CheckRedaction(const std::string& answer) {
    const std::string logged = Norix::RedactSecrets(answer);
    if (!Norix::ParseJson(answer)) {
        FUZZ_CHECK(logged == answer);
        return;
    }
    Norix::JsonPtr again = Norix::ParseJson(logged);
    FUZZ_CHECK(again != nullptr);
    CheckNoSecret(again.get());
}

// The lists are declared ahead of the switch and released after it, so a case must break rather
// than return.
void Parse(RestParser parser, const std::string& answer, int direction) {
    Norix::NRXFileList files;
    Norix::NRXSegmentList segments;
    Norix::NRXPackageStat_t package;
    switch (parser) {
        case kRestFilePage: {
            int total = 0;
            CHttpSession::ParseJson2FileList(answer, direction, &total, &files);
            break;
        }
        case kRestFileArray:
            CHttpSession::ParseJson2FileList(answer, direction, &files);
            break;
        case kRestOfferedFiles:
            CHttpSession::ParseJson2FileList_withUploadedSeg(answer, direction, &files);
            break;
        case kRestFileInfo:
            // The parser fills an existing record. Putting it in the list first means it is
            // checked and freed even when parsing fails.
            files.push_back(Norix::NewFileInfo());
            CHttpSession::ParseJson2FileInfo(answer, direction, files.front());
            break;
        case kRestSenderSegments:
            CHttpSession::ParseJson2FilesUploadSegList(answer, &segments);
            // Several files share this list, so an index need not equal its position as it must
            // for a single file below.
            for (const Norix::NRXSegment_t* segment : segments) FUZZ_CHECK(segment->SegIndex >= 0);
            break;
        case kRestFileSegments:
            CHttpSession::ParseJson2FileUploadSegList(answer, &segments);
            for (size_t i = 0; i < segments.size(); ++i) {
                FUZZ_CHECK(segments[i]->SegIndex == static_cast<int32_t>(i));
            }
            break;
        case kRestTransferSession: {
            Norix::NRXTransferSession_t session;
            if (Session().ParseJson2TransferSession(answer, &session)) {
                FUZZ_CHECK(!session.host.empty());
            }
            break;
        }
        case kRestPackageEvents: {
            Norix::NRXPackageEventList events;
            CHttpSession::ParseJson2PkgEventList(answer, &events);
            // These events are in neither shared list, so they are deleted here.
            for (Norix::NRXPackageEvent_t* event : events) delete event;
            break;
        }
        case kRestUserSession: {
            Norix::NRXUserSession_t user;
            CHttpSession::ParseJson2UsrSession(answer, &user);
            break;
        }
        case kRestNewPackage:
            Session().ParseJson2NewPkgInfo(answer, &package);
            CheckPackage(package);
            break;
        case kRestPackage:
            Session().ParseJson2PkgInfo(answer, direction, &package);
            CheckPackage(package);
            break;
        case kRestProject: {
            Norix::NRXProjectStat_t project;
            CHttpSession::ParseJson2ProjectInfo(answer, &project);
            Norix::UserPermission_t permission;
            CHttpSession::ParseJson2UsrPerssion(answer, &permission);
            break;
        }
        case kRestResult:
            Session().ParseJson2Error(answer);
            CheckRedaction(answer);
            break;
        // Not reached, since RestParserOf takes the remainder by this count. With 13 parsers, byte
        // 16 gives parser 3, kRestFileInfo, and direction 16 / 13 % 2 = 1, a download.
        case kRestParserCount:
            break;
    }
    CheckFiles(files, direction);
    Norix::DestroySegmentList(segments);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Norix::LogSetFileName("/dev/null");
    Norix::LogSetLevel(Norix::LOG_DEBUG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte. One byte alone is valid and gives an empty answer.
    if (size < 1) return 0;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    Parse(RestParserOf(data[0]), answer, RestDirectionOf(data[0]));
    return 0;
}
