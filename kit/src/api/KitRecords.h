// Moving records across the exported interface: the caller's file entities into the REST
// client's, and the REST client's file and package records into the caller's fixed-layout
// ones. Any thread; the caller owns every record passed in.
#pragma once

#include "CDataStruct.h"
#include "filemem/file_memory.h"
#include "rest/RestRecords.h"

namespace Norix {

// target from entity: texts read up to their array width, the path inside the package
// normalised to begin and end with "/", the local and remote paths normalised. 0, or -1
// for a null target.
int BuildFileEntity(const FileEntity_t& entity, NRXFileEntity_t* target);
// Frees every record of the list and empties it.
void FreeFileEntityList(NRXFileEntityList& list);

// Writes every field of out but the remote path, which the kit never reports.
void FillFileStat(const NRXFile_t& file, FileStat_t* out);
// Writes every field of out but the count of plain files.
void FillPackageStat(const NRXPackageStat_t& stat, PackageStat_t* out);

}  // namespace Norix
