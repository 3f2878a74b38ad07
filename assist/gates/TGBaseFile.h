// tgbase.dat: a gate's definition in its ".tg" folder, one big-endian QDataStream of the
// TGBase fields in declaration order (the receiver list as a count and its texts).
#pragma once

#include "gates/TGBase.h"

// The path of `fileName` inside the gate's ".tg" folder.
QString TGMetaFilePath(const QString& tgPath, const QString& fileName);

// Writes the whole file through a temporary file beside it, so that a failed write leaves the
// earlier file as it was; false when it could not be written.
bool WriteTGBaseFile(const QString& tgPath, const TGBase& base);

// Fills `out` from the gate's file, item by item as far as the file goes (fields the file
// does not reach keep their values; receivers are appended). False when there is no file, or
// when the stored path or owner is not the one asked for.
bool ReadTGBaseFile(const QString& tgPath, const QString& ownerID, TGBase& out);

// True when the gate's file is there but cannot be a definition: an item cut off or malformed,
// a receiver count the rest of the file cannot hold, or no regular file at all (a FIFO, a
// folder, a link), which is never opened so as to wait. A file that merely ends between two
// items is a short file, not a damaged one.
bool TGBaseFileIsDamaged(const QString& tgPath);
