// The process's local time zone, named by a POSIX TZ text (which needs no zone database),
// for as long as the object lives; the zone before comes back when it goes. Not for tests
// that read the local time on other threads meanwhile.
#pragma once

#include <string>

namespace nrx::test {

class LocalZone {
public:
    // Remembers the zone in force and changes nothing yet.
    LocalZone();
    explicit LocalZone(const char* zone);
    ~LocalZone();
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

    void Use(const char* zone);

private:
    bool hadZone_ = false;
    std::string savedZone_;
};

}  // namespace nrx::test
