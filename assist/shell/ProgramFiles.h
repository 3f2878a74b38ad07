// Files shipped with the program (the user manual): beside the executable in a build tree,
// under <prefix>/share/NorixAssist in an install. Found from the executable's own place, so an
// install anywhere works.
#pragma once

#include <QString>

// The path of `name`: beside the executable when it is there, else in the installed data
// folder when it is there, else beside the executable (where a missing file is reported).
QString ProgramFile(const QString& name);
