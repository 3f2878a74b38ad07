// The dispatcher of downloads: asks which files the server offers, then receives them with
// NRXC_ReceiveFile into the download folder.
#pragma once

#include "dispatch/NorixDispatch.h"

class NorixDownloadDispatch : public NorixDispatch {
    Q_OBJECT

public:
    NorixDownloadDispatch(DispatchHost* host, NRXHandle_t* kitHandle, NorixDao* dao,
                          int maxConcurrentNum, const QString& downloadDir)
        : NorixDispatch(NRX_DOWNLOAD, host, kitHandle, dao, maxConcurrentNum, downloadDir) {}
};
