// Matching a request path against a route pattern such as "packages/{id}/files", where
// "{id}" stands for exactly one non-empty path segment.
#pragma once

#include <string>
#include <string_view>

namespace devserver {

// True when `path` (relative to the API root) has the pattern's shape; the text in the
// place of "{id}", if any, goes to `id`.
bool MatchRoutePattern(std::string_view pattern, std::string_view path, std::string* id);

}  // namespace devserver
