// The dispatcher of uploads: hands files to the kit with NRXC_SendFile.
#pragma once

#include "dispatch/NorixDispatch.h"

class NorixUploadDispatch : public NorixDispatch {
    Q_OBJECT

public:
    NorixUploadDispatch(DispatchHost* host, NRXHandle_t* kitHandle, NorixDao* dao,
                        int maxConcurrentNum)
        : NorixDispatch(NRX_UPLOAD, host, kitHandle, dao, maxConcurrentNum, QString()) {}
};
