// The JSON shapes of the REST API: request bodies read into records, records written as
// answer objects. Ids go out as strings, sizes and times as numbers.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "Records.h"

namespace devserver {

// "upload" or "download".
bool ParseDirection(const std::string& text, Direction* direction);
const char* DirectionName(Direction direction);

// One file object of a package body. False when a member has the wrong type or value.
bool ParseFileSpec(const cJSON* object, FileSpec* spec);
bool ParseFileSpecs(const cJSON* array, std::vector<FileSpec>* specs);
// A package body; counts and the size that are absent are taken from the files.
bool ParsePackageSpec(const cJSON* object, PackageSpec* spec);
// An array whose elements must all be strings.
bool ParseStringArray(const cJSON* array, std::vector<std::string>* out);

// Each returns a new object the caller owns.
cJSON* RenderPackage(const PackageView& package, bool withSender, bool withReceivers);
cJSON* RenderFile(const FileView& file, bool withState, bool withSegments);
cJSON* RenderSegment(const SegmentView& segment);
// A keep-alive item: "topic" "pkg", the package in "pkg", and "type" and "operation" both
// in the item and in "pkg".
cJSON* RenderEvent(const PackageEvent& event);

}  // namespace devserver
