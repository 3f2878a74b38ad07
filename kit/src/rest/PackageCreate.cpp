/*
 * Splits package creation into REST requests of at most 200 files. Both overloads hand their
 * entity type and create method to one template, which sends the create request and then adds the
 * remaining files in order. Those later requests depend on the package id that the create call
 * leaves in stat.
 */
#include "rest/PackageCreate.h"

#include <algorithm>

#include "base/KitLog.h"

namespace Norix {
namespace {

constexpr size_t kFilesPerRequest = 200;

template <typename Entity>
int CreateInGroups(RestPackages& packages, const Entity& pkg,
                   int (RestPackages::*create)(const Entity&, NRXPackageStat_t*),
                   NRXPackageStat_t* stat) {
    const NRXFileEntityList& all = pkg.files;
    const size_t first = std::min(all.size(), kFilesPerRequest);
    Entity head = pkg;
    head.files.assign(all.begin(), all.begin() + first);
    int rc = (packages.*create)(head, stat);
    if (rc != 0) return rc;
    // With 450 files the create request takes 0 to 199, then this loop sends 200 to 399 and 400 to
    // 449. With 200 or fewer it never runs.
    for (size_t start = first; start < all.size(); start += kFilesPerRequest) {
        const size_t end = std::min(all.size(), start + kFilesPerRequest);
        if (end - start == kFilesPerRequest) NRXLOG_DEBUG("group_fileEntitys AddFile2PKG");
        rc = packages.AddFile2PKG(stat->packageId,
                                  NRXFileEntityList(all.begin() + start, all.begin() + end));
        if (rc != 0) {
            // No half-filled package stays behind; the delete's own outcome is not needed.
            packages.DeletePKG(stat->packageId);
            return rc;
        }
    }
    return 0;
}

}  // namespace

int CreatePackageInGroups(RestPackages& packages, const NRXPKGEntity_t& pkg,
                          NRXPackageStat_t* stat) {
    return CreateInGroups(packages, pkg, &RestPackages::CreatePKG, stat);
}

int CreatePackageInGroups(RestPackages& packages, const NRXPKGV3Entity_t& pkg,
                          NRXPackageStat_t* stat) {
    return CreateInGroups(packages, pkg, &RestPackages::CreatePKGV3, stat);
}

}  // namespace Norix
