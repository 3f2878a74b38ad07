// Creating a package of any size: the create request carries the first 200 files, the
// others follow in groups of 200, and a refused group deletes the package again.
// Runs on the caller's thread; the caller keeps owning the file entities.
#pragma once

#include "rest/RestPackages.h"

namespace Norix {

// pkg.files holds every file; fileCount and totalSize describe the whole package. Answers
// 0 with stat filled, or the REST result of the refused request.
int CreatePackageInGroups(RestPackages& packages, const NRXPKGEntity_t& pkg,
                          NRXPackageStat_t* stat);
int CreatePackageInGroups(RestPackages& packages, const NRXPKGV3Entity_t& pkg,
                          NRXPackageStat_t* stat);

}  // namespace Norix
