// The task snapshot cache: serves the task lists to readers without touching the queues.
// It lives as long as the core and stays idle until a user session switches it on; the
// snapshot work itself comes with the task dispatch.
#pragma once

class NorixCache {
public:
    NorixCache() = default;
    NorixCache(const NorixCache&) = delete;
    NorixCache& operator=(const NorixCache&) = delete;
};
