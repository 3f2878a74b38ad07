// Version texts of the program: the core's own version and the version code made from the
// core, kit and protocol versions.
#pragma once

// Writes "1.0.13" into buffer (at most size bytes with the terminator); returns 0.
int getcoreversion(char* buffer, int size);
// Writes the three versions with their dots removed, joined by "." (1.0.13, 2.1.10 and
// 3.0.6 give "1013.2110.306"); each version is read up to 31 characters. Returns 0.
int getversioncode(const char* coreVersion, const char* kitVersion, const char* protocolVersion,
                   char* out, int size);
