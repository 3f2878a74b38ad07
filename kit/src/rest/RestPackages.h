// The REST client's package and project calls, with the JSON they send and read.
//
// Threading: any thread; the calls share nothing but the connection, which locks what it
// keeps. Ownership: the connection and the user session are borrowed from the client and
// outlive this; the user session is read only after the activation requests wrote it.
#pragma once

#include <string>
#include <vector>

#include "rest/RestConnection.h"
#include "rest/RestRecords.h"

namespace Norix {

class RestPackages {
public:
    RestPackages(RestConnection& connection, const NRXUserSession_t& user)
        : connection_(connection), user_(user) {}
    RestPackages(const RestPackages&) = delete;
    RestPackages& operator=(const RestPackages&) = delete;

    // A create answer without a package is a failure.
    int CreatePKG(const NRXPKGEntity_t& pkg, NRXPackageStat_t* stat);
    int CreatePKGV3(const NRXPKGV3Entity_t& pkg, NRXPackageStat_t* stat);
    int CreatePKG2(const std::string& projectId, const std::vector<std::string>& remotePaths,
                   NRXPackageStat_t* stat);
    int AddFile2PKG(const std::string& pkgId, const NRXFileEntityList& files);
    int DeletePKG(const std::string& pkgId);
    // operation 0 upload, 1 download; a deleted package is a failure.
    int GetPackageInfo(int operation, const std::string& pkgId, NRXPackageStat_t* stat);
    int GetProjectInfo(const std::string& projectId, NRXProjectStat_t* project);
    int GetCurrentUsrPermition(const std::string& projectId, UserPermission_t* permission);

    static bool PkgEntity2Json(const NRXPKGEntity_t& pkg, std::string* body);
    static bool PkgV3Entity2Json(const NRXPKGV3Entity_t& pkg, std::string* body);
    static bool PkgDownload2Json(const std::string& projectId,
                                 const std::vector<std::string>& remotePaths, std::string* body);
    static bool FileEntityList2Json(const NRXFileEntityList& files, std::string* body);
    // The user's own fields are read from the side (sender, receiver) the user is on.
    bool ParseJson2NewPkgInfo(const std::string& answer, NRXPackageStat_t* stat) const;
    bool ParseJson2PkgInfo(const std::string& answer, int operation, NRXPackageStat_t* stat) const;
    static bool ParseJson2ProjectInfo(const std::string& answer, NRXProjectStat_t* project);
    static bool ParseJson2UsrPerssion(const std::string& answer, UserPermission_t* permission);

private:
    using Method = RestConnection::Method;

    template <typename Entity>
    int CreatePackage(const Entity& pkg, bool (*writer)(const Entity&, std::string*),
                      NRXPackageStat_t* stat);
    bool ParsePackage(const std::string& answer, bool created, int operation,
                      NRXPackageStat_t* stat) const;

    RestConnection& connection_;
    const NRXUserSession_t& user_;
};

}  // namespace Norix
