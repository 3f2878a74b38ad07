// The web page's view records of tasks and files. The identity views carry the fields a
// task or file record keeps; the stored views add the state the record gives and transfer
// figures only for what has finished. The dispatchers' live views add their own state and
// figures to the identity views.
#pragma once

#include "dispatch/DispatchRecords.h"

RealTimeTask TaskIdentityView(const DispatchTask& task);
RealTimeFile FileIdentityView(const DispatchFile& file);
RealTimeTask StoredTaskView(DispatchTask& task);
RealTimeFile StoredFileView(const DispatchFile& file);
