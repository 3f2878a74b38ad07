// The top-level windows of other processes on the test's display, as a desktop's panel or dock
// sees them: title, class and whether they carry an icon.
#pragma once

#include <string>
#include <vector>

namespace nrx::test {

struct ForeignWindow {
    std::string title;        // _NET_WM_NAME
    std::string instance;     // WM_CLASS, its first part
    std::string windowClass;  // WM_CLASS, its second part
    bool hasIcon = false;     // _NET_WM_ICON is set
};

// The windows whose _NET_WM_PID is not this process's.
std::vector<ForeignWindow> OtherProcessesWindows();

// The value of key in the [Desktop Entry] group of the desktop file at path; empty when absent.
std::string DesktopEntryValue(const std::string& path, const std::string& key);

}  // namespace nrx::test
