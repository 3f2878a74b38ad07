#include "SmallFileSystem.h"

#include <sys/mount.h>

namespace nrx::test {
namespace {

int MountTmpfs(const std::string& folder, uint64_t bytes, unsigned long flags) {
    const std::string size = "size=" + std::to_string(bytes);
    return mount("tmpfs", folder.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, size.c_str());
}

}  // namespace

SmallFileSystem::SmallFileSystem(const std::string& folder, uint64_t bytes) : folder_(folder) {
    mounted_ = MountTmpfs(folder, bytes, 0) == 0;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::Resize(uint64_t bytes) {
    return mounted_ && MountTmpfs(folder_, bytes, MS_REMOUNT) == 0;
}

}  // namespace nrx::test
