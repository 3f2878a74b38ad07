// One attempt to verify a download: its received data is checked and put in place
// (ReceivedData.h), and the verdict is stored only once every file the download stands for
// is in place; a container goes after it. Data that changed is fetched again.
//
// Threading: the verification thread. Ownership: made for one attempt; the session it
// reaches outlives it.
#pragma once

#include <string>

#include "verify/VerifySession.h"

namespace Norix {

class DownloadVerifier {
public:
    explicit DownloadVerifier(VerifySession& session) : session_(session) {}

    // Sets *done when the file is verified and then writes state 2. Data changed since the
    // kit wrote it, or that could not be unpacked, fails at once, final or not: state 3 and
    // *stopCode NRX_E_TEMP_DAMAGED (fetched again) or NRX_E_UNPACK_FAILED. A final attempt
    // that fails otherwise writes state 3, to be fetched whole again. A stop leaves the file
    // in state 4.
    void Verify(const std::string& fileId, bool* done, bool final, int* stopCode);

private:
    VerifySession& session_;
};

}  // namespace Norix
