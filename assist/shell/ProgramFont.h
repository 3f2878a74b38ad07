// The program's default font, which every window and dialog inherits.
#pragma once

// One Debian installs with the program (Latin and Chinese), 14 pixels; where it is missing the
// desktop's sans-serif font stands in.
void SetProgramFont();
