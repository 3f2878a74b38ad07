// The sender's segment states of one file as the server lists them (SegState 2: the sender
// has uploaded the segment), for the engine and verification.
#pragma once

#include <string>

#include "filemem/file_memory.h"

namespace Norix {

class CHttpSession;

// Asks again while the request times out; *segments is emptied before each attempt and
// holds the server's list after a 0. The request's result; NRX_E_PART_MISSING without a
// REST session.
int AskSenderSegments(CHttpSession* rest, int direction, const std::string& fileId,
                      NRXSegmentList* segments);

}  // namespace Norix
