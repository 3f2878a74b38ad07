// The "--name value" options of the benchmark tools.
#pragma once

#include <functional>
#include <map>
#include <string>

// Hands the value of each "--name value" pair of argv (from argv[1] on) to the setter of its
// name; false for a name without a setter or a name without a value.
inline bool ParseNamedOptions(
    int argc, char** argv, const std::map<std::string, std::function<void(const char*)>>& setters) {
    if (argc % 2 != 1) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const auto setter = setters.find(argv[i]);
        if (setter == setters.end()) return false;
        setter->second(argv[i + 1]);
    }
    return true;
}
