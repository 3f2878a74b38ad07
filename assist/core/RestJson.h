// The JSON of the desktop REST client: the request bodies it writes and the replies it
// reads. Writers answer false only when the JSON value cannot be made; parsers answer false
// for a text that is not JSON.
#pragma once

#include "core/AppSession.h"

#include "NorixKit.h"

#include <QList>

#include <cstdint>
#include <string>
#include <vector>

// Bodies, as cJSON's formatted print.
bool AppSession2Json(const AppSession& session, std::string& out);
bool DownloadOperation2Json(std::string& out);
// op 0 "upload", 1 "download", anything else leaves "op" out; "with_segs" only when set.
bool FileIDList2Json(int op, const std::vector<std::string>& ids, int withSegments,
                     std::string& out);
bool TransferInterrupt2Json(const std::string& packageId, const std::string& operation,
                            int32_t errorNumber, std::string& out);
// A bare array of the ids; false for an empty list.
bool DeletePkgID2Json(const std::vector<std::string>& ids, std::string& out);

// The integer "errno" of a reply; 0 when the reply is no JSON or has none.
int ParseJson2Error(const std::string& reply);
// A package; false with *deleted = -1 (record untouched) when it is deleted or disabled.
bool ParseJson2PkgInfo(const std::string& reply, int32_t* deleted, PackageStat_t* package);
// One file object into the caller's record; absent members keep the record's values.
bool ParseJson2FileInfo(const std::string& reply, FileStat_t* file);
// {"total_num", "files": [...]}: appends every file, each read into a cleared record.
bool ParseJson2FileList_with_totalNum(const std::string& reply, int32_t* total,
                                      QList<FileStat_t>& files);
// A bare array of file objects, appended as above.
bool ParseJson2FileList(const std::string& reply, QList<FileStat_t>& files);
