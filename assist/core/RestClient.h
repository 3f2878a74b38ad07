// The desktop core's own REST client: one synchronous HTTP(S) exchange per request, a fresh
// libcurl handle each time, no retries (callers decide). All requests of the process share
// one connection cache: a request goes out on a kept-alive connection to its server (same
// address and TLS checks) when one is free.
// Every function takes the server (protocol 0 http, 1 https; host; port) and the session.
//
// Results: 0; libcurl's code when the exchange failed (28 time-out); for the queries, the
// server's non-zero "errno"; 171 for a deleted or disabled package; 1 when the body cannot
// be built or a query's reply is no JSON or does not parse. Active also answers the
// server's non-zero "errno"; ResetDownloadPKG, ReportTransferInterrupt and DeletePkgs answer
// libcurl's code whatever the reply says.
#pragma once

#include "core/AppSession.h"

#include "NorixKit.h"

#include <QList>

#include <cstdint>
#include <string>
#include <vector>

struct RestServer {
    int protocol = 0;
    std::string host;
    int port = 0;
};

// While cancelled, every request of the process, in flight or new, ends at once with
// CURLE_ABORTED_BY_CALLBACK (42): the program ends without waiting for a silent server.
void CancelRestRequests(bool cancelled);

int Active(const RestServer& server, const AppSession& session);
int ResetDownloadPKG(const RestServer& server, const AppSession& session,
                     const std::string& packageId);
int GetPackageInfo(const RestServer& server, const AppSession& session, NRXDirection direction,
                   const std::string& packageId, PackageStat_t* package);
int GetFileInfo(const RestServer& server, const AppSession& session, NRXDirection direction,
                const std::string& fileId, FileStat_t* file);
// Pages count from 1; total may be null; files are appended.
int GetPackageFileInfos(const RestServer& server, const AppSession& session, NRXDirection direction,
                        const std::string& packageId, int pageNum, int pageSize, int32_t* total,
                        QList<FileStat_t>& files);
int GetFileInfos(const RestServer& server, const AppSession& session, NRXDirection direction,
                 const std::vector<std::string>& fileIds, QList<FileStat_t>& files);
int ReportTransferInterrupt(const RestServer& server, const AppSession& session,
                            const std::string& packageId, const std::string& operation,
                            int32_t errorNumber);
int DeletePkgs(const RestServer& server, const AppSession& session,
               const std::vector<std::string>& packageIds);

// libcurl's write callback of every request: appends to the std::string at `userdata`.
size_t write_callback(char* data, size_t size, size_t count, void* userdata);
