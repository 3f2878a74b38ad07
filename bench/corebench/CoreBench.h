// What the benchmarks of the program's core share: their "--name value" options and the
// sign-in to the development server on 127.0.0.1.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <string>

class NorixCore;

// Hands the value of each "--name value" pair of argv to the setter of its name; false for a
// name without a setter or a name without a value.
bool ParseNamedOptions(int argc, char** argv,
                       const std::map<std::string, std::function<void(const char*)>>& setters);

// Signs the user of `token` in to the development server's REST port; the core's result.
int SignIn(NorixCore& core, int port, const QString& token);
