// One transfer-gate entry handed to package building.
#pragma once

#include <QString>

struct PortalFile {
    QString parentPath;    // the folder holding the entry
    QString relativePath;  // parentPath below the gate root ("" in the root, "/a/b" below it)
    QString filePath;      // the entry's absolute path (a zipped bundle's zip path afterwards)
    QString tgPath;        // the gate's root
    QString fileName;      // the entry's last path component
};
