// One attempt to verify an upload: the server must report every segment of the file as
// done, and the source must still be the file the kit took up.
//
// Threading: the verification thread. Ownership: made for one attempt; the session it
// reaches outlives it.
#pragma once

#include <string>

#include "verify/VerifySession.h"

namespace Norix {

class UploadVerifier {
public:
    // What the server said of an upload it has not confirmed yet.
    enum class Pending {
        kNo,         // nothing that changes soon (or not an upload, or no answer)
        kChecking,   // a segment is being recorded or the file checked (1)
        kRecording,  // a segment that moved here is not uploaded there yet (0)
    };

    explicit UploadVerifier(VerifySession& session) : session_(session) {}

    // Sets *done when the file is verified and then writes state 2; clears *retry when the
    // server reports a segment as failed (4), and says in *pending whether the server is
    // still at the file; when final and not verified, writes state 3. A source changed since
    // it was taken up fails at once, final or not: state 3, and *stopCode
    // NRX_E_SOURCE_CHANGED.
    void Verify(const std::string& fileId, bool* done, bool* retry, Pending* pending, bool final,
                int* stopCode);

private:
    VerifySession& session_;
};

}  // namespace Norix
