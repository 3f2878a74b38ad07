// The seeds of the desktop program's fuzz targets (write_program_seeds.cpp).
#pragma once

#include <functional>
#include <string>

// Writes one seed: target, seed name, bytes.
using SeedWriter = std::function<void(const std::string&, const std::string&, const std::string&)>;

void WriteProgramSeeds(const SeedWriter& write);
