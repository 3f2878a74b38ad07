// The front file-manager window watcher. It lives as long as the core and stays idle until
// a user session switches it on; the polling itself comes with the file-manager support.
#pragma once

class SystemWatch {
public:
    SystemWatch() = default;
    SystemWatch(const SystemWatch&) = delete;
    SystemWatch& operator=(const SystemWatch&) = delete;
};
