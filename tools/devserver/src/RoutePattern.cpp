/*
 * Compares pattern and path one segment at a time, without copying either until a segment is
 * captured.
 */
#include "RoutePattern.h"

namespace devserver {

namespace {

std::string_view NextSegment(std::string_view* rest) {
    size_t slash = rest->find('/');
    // Without a slash, `slash` is npos and the whole rest is the last segment.
    std::string_view segment = rest->substr(0, slash);
    *rest = slash == std::string_view::npos ? std::string_view() : rest->substr(slash + 1);
    return segment;
}

}  // namespace

bool MatchRoutePattern(std::string_view pattern, std::string_view path, std::string* id) {
    std::string captured;
    while (!pattern.empty() || !path.empty()) {
        // One side ran out first, so "packages" doesn't match "packages/{id}".
        if (pattern.empty() || path.empty()) return false;
        std::string_view want = NextSegment(&pattern);
        std::string_view have = NextSegment(&path);
        if (want == "{id}") {
            if (have.empty()) return false;
            // Held back until the whole path matches, so a failed match leaves `id` alone.
            captured = have;
        } else if (want != have) {
            return false;
        }
    }
    *id = captured;
    return true;
}

}  // namespace devserver
