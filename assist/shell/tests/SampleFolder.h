// A folder to move end to end: small files that travel bundled, files in a subfolder and one
// larger file, with seeded contents; and the check that a copy holds every byte of it.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace nrx::test {

// Writes the sample under `parent`/`name`; its path. `largeBytes` sizes the larger file.
QString MakeSampleFolder(const QString& parent, const QString& name, int largeBytes);
// Every file of `original`, by its relative path, present in `copy` with the same bytes.
::testing::AssertionResult SameFolderFiles(const QString& original, const QString& copy);
// The relative paths of the files under `root`, sorted.
QStringList RelativeFilePaths(const QString& root);

}  // namespace nrx::test
