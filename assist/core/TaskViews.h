// The web page's view records of stored tasks and files: the stored fields, the state the
// files give, and transfer figures only for what has finished.
#pragma once

#include "dispatch/DispatchRecords.h"

RealTimeTask StoredTaskView(DispatchTask& task);
RealTimeFile StoredFileView(const DispatchFile& file);
