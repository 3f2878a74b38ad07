// JSON texts in which an object repeats a name, among the seeds of every target that reads
// JSON. Qt's parser leaked the displaced value of such a name when it was an object or an
// array; the first text is the update document with which a fuzz run found it.
#pragma once

struct RepeatedNameSeed {
    const char* name;
    const char* text;
};

inline constexpr RepeatedNameSeed kRepeatedNameSeeds[] = {
    {"repeated-name-found-update-document", R"({"mac":{"version":"2.9.9","downloadUrl":"http:d"},)"
                                            R"("mac":{"version":"2.9.9","downloadUrl":"http:d"}})"},
    {"repeated-name-arrays", R"({"files":[{"id":"f1"}],"total_num":1,"files":[{"id":"f2"}]})"},
    {"repeated-name-inside-an-array",
     R"([{"id":"f1","state":{"state":2},"segments":[],"state":{"state":1}}])"},
    {"repeated-name-nested-and-escaped", R"({"a":{"b":{"c":{},"\u0063":{}}},"a":1})"},
};
