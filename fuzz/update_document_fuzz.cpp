// The update server's version document as the update check reads it against the program's
// own version: a verdict says nothing unless readable, keeps only an https download address
// and a version without blanks, and never finds the server's own version newer than itself.
#include <QUrl>

#include "fuzz_support.h"
#include "program_support.h"
#include "shell/UpdateDocument.h"

namespace {

const QString kOwnVersion = "3.0.1 Build 20";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartProgramApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    const UpdateVerdict verdict = EvaluateUpdateDocument(body, kOwnVersion);
    FUZZ_CHECK(!verdict.version.contains(' '));
    if (!verdict.readable) {
        FUZZ_CHECK(!verdict.newer && verdict.downloadUrl.isEmpty());
        return 0;
    }
    FUZZ_CHECK(verdict.downloadUrl.isEmpty() || QUrl(verdict.downloadUrl).scheme() == "https");
    FUZZ_CHECK(!EvaluateUpdateDocument(body, verdict.version).newer);
    return 0;
}
