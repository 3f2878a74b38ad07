#include "engine/ConnectGuard.h"

#include <algorithm>

namespace Norix {

bool ConnectGuard::Connect(const std::string& fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    if (std::find(connectList_.begin(), connectList_.end(), fileId) != connectList_.end())
        return false;
    connectList_.push_back(fileId);
    return true;
}

void ConnectGuard::CloseConnect(const std::string& fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    auto found = std::find(connectList_.begin(), connectList_.end(), fileId);
    if (found != connectList_.end()) connectList_.erase(found);
}

void ConnectGuard::CloseAllConnect() {
    std::lock_guard<std::mutex> lock(lock_);
    connectList_.clear();
}

bool ConnectGuard::Holds(const std::string& fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    return std::find(connectList_.begin(), connectList_.end(), fileId) != connectList_.end();
}

}  // namespace Norix
