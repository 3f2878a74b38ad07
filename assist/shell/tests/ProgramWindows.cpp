#include "ProgramWindows.h"

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace nrx::test {
namespace {

using Connection = std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>;

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
}

// The property's bytes; empty when it is not set.
std::string Property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
        nullptr);
    if (!reply) return {};
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    std::string value(bytes, xcb_get_property_value_length(reply));
    free(reply);
    return value;
}

}  // namespace

std::vector<ForeignWindow> OtherProcessesWindows() {
    int screenNumber = 0;
    Connection connection(xcb_connect(nullptr, &screenNumber), xcb_disconnect);
    if (xcb_connection_has_error(connection.get())) {
        throw std::runtime_error("OtherProcessesWindows: cannot reach the display");
    }
    xcb_connection_t* c = connection.get();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
    const xcb_atom_t nameAtom = Atom(c, "_NET_WM_NAME");
    const xcb_atom_t iconAtom = Atom(c, "_NET_WM_ICON");

    std::vector<ForeignWindow> windows;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(c, xcb_query_tree(c, screens.data->root), nullptr);
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        const std::string pid = Property(c, children[i], pidAtom);
        uint32_t owner = 0;
        if (pid.size() != sizeof owner) continue;
        std::memcpy(&owner, pid.data(), sizeof owner);
        if (owner == static_cast<uint32_t>(getpid())) continue;
        // WM_CLASS: instance and class, each ending with a zero byte.
        const std::string wmClass = Property(c, children[i], XCB_ATOM_WM_CLASS);
        const size_t split = wmClass.find('\0');
        ForeignWindow window;
        window.title = Property(c, children[i], nameAtom);
        window.instance = wmClass.substr(0, split);
        if (split != std::string::npos) window.windowClass = wmClass.c_str() + split + 1;
        window.hasIcon = !Property(c, children[i], iconAtom).empty();
        windows.push_back(window);
    }
    free(tree);
    return windows;
}

std::string DesktopEntryValue(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    std::string line;
    bool inEntry = false;
    while (std::getline(file, line)) {
        if (!line.empty() && line[0] == '[') inEntry = line == "[Desktop Entry]";
        if (inEntry && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace nrx::test
