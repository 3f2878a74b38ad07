// What the benchmarks of the program's core share: their "--name value" options
// (NamedOptions.h) and the sign-in to the development server on 127.0.0.1.
#pragma once

#include "NamedOptions.h"

#include <QString>

class NorixCore;

// Signs the user of `token` in to the development server's REST port; the core's result.
int SignIn(NorixCore& core, int port, const QString& token);
