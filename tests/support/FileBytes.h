// Whole files as byte strings, for tests that set up inputs and compare outputs.
#pragma once

#include <string>

namespace nrx::test {

// The file's bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Replaces the file's contents with `data`; false when it cannot be written.
bool WriteFileBytes(const std::string& path, const std::string& data);

}  // namespace nrx::test
