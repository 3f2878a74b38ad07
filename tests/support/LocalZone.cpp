#include "LocalZone.h"

#include <cstdlib>
#include <ctime>

namespace nrx::test {

LocalZone::LocalZone() {
    if (const char* zone = std::getenv("TZ")) {
        hadZone_ = true;
        savedZone_ = zone;
    }
}

LocalZone::LocalZone(const char* zone) : LocalZone() {
    Use(zone);
}

LocalZone::~LocalZone() {
    if (hadZone_) {
        setenv("TZ", savedZone_.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

void LocalZone::Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

}  // namespace nrx::test
