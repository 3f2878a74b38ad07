/*
 * Asks the X server about selections, properties, sizes and stacking over a connection of its own.
 * A query sends its request and blocks for the reply, which xcb allocates and the method frees.
 * The searches for a program's windows start from ShownWindowsOf, which walks the whole tree below
 * the root, and then filter by size or type. Windows belong to other programs and can vanish
 * between two requests, so a missing reply about one reads as zero, none or an empty list.
 */
#include "XDisplay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Poll.h"

namespace nrx::test {

XDisplay::XDisplay() : connection_(xcb_connect(nullptr, &screen_)) {
    // xcb_connect returns a connection object even on failure. It is released here because the
    // destructor doesn't run when the constructor throws.
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        throw std::runtime_error("XDisplay: cannot reach the display");
    }
}

XDisplay::~XDisplay() {
    xcb_disconnect(connection_);
}

xcb_atom_t XDisplay::Atom(const std::string& name) {
    // The 0 asks the server to create the atom if no one has used the name yet, so an unknown name
    // is no error and still gives an atom.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, name.size(), name.c_str()), nullptr);
    if (!reply) throw std::runtime_error("XDisplay: no atom " + name);
    const xcb_atom_t atom = reply->atom;
    free(reply);
    return atom;
}

xcb_window_t XDisplay::ScreenSelectionOwner(const std::string& prefix) {
    // The prefix "WM_S" on screen 0 asks for "WM_S0".
    const xcb_atom_t selection = Atom(prefix + std::to_string(screen_));
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection), nullptr);
    const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
    free(reply);
    return owner;
}

bool XDisplay::WaitForSelection(const std::string& prefix, bool owned) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Loops while the actual state differs from the wanted one, so the same line waits for an
    // owner to appear or to go. The state is asked before the clock, so at least one query is
    // made.
    while ((ScreenSelectionOwner(prefix) != XCB_NONE) != owned) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool XDisplay::WaitUntilWindowsAreManaged() {
    const xcb_window_t probe = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, Root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    // A request to show it that came while the window manager was still starting went nowhere:
    // asked again until it is taken in.
    const auto askAgain = std::chrono::milliseconds(100);
    // Starts at the clock's epoch, so the first pass asks at once and later ones at least 100 ms
    // apart.
    std::chrono::steady_clock::time_point asked;
    const bool managed = PollUntil(
        [&] {
            // A WM_STATE on the probe is the sign that the window manager has taken it in.
            if (WmState(probe) != 0) return true;
            if (std::chrono::steady_clock::now() - asked >= askAgain) {
                xcb_map_window(connection_, probe);
                // Mapping has no reply to wait for; the flush sends it now instead of leaving it
                // in xcb's buffer.
                xcb_flush(connection_);
                asked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(20));
    xcb_destroy_window(connection_, probe);
    xcb_flush(connection_);
    return managed;
}

uint32_t XDisplay::Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    // Offset 0 and length 1 count in units of 32 bits, so just the first value is fetched. A
    // property of another type comes back without its value, fails the length test and gives 0.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1), nullptr);
    uint32_t value = 0;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
    }
    free(reply);
    return value;
}

xcb_window_t XDisplay::TransientFor(xcb_window_t window) {
    return Property(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
}

uint32_t XDisplay::WmState(xcb_window_t window) {
    const xcb_atom_t state = Atom("WM_STATE");
    // The property WM_STATE has a type of the same name, so the atom is passed twice.
    return Property(window, state, state);
}

xcb_window_t XDisplay::Root() {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_; ++i) xcb_screen_next(&screens);
    return screens.data->root;
}

std::vector<xcb_window_t> XDisplay::Below(xcb_window_t window) {
    std::vector<xcb_window_t> found;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    // The children are copied because they lie inside the reply, which is freed before the
    // recursion. With children A (holding A1) and B the result is A, A1, B.
    const std::vector<xcb_window_t> direct(children,
                                           children + xcb_query_tree_children_length(tree));
    free(tree);
    for (xcb_window_t child : direct) {
        found.push_back(child);
        const std::vector<xcb_window_t> deeper = Below(child);
        found.insert(found.end(), deeper.begin(), deeper.end());
    }
    return found;
}

std::vector<xcb_window_t> XDisplay::ShownWindowsOf(const std::string& wmClass) {
    std::vector<xcb_window_t> shown;
    for (xcb_window_t window : Below(Root())) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr);
        // Viewable means that the window and all its ancestors are mapped; a mapped window inside
        // a hidden one is left out.
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        if (!viewable) continue;
        // WM_CLASS holds the instance name and the class name, each ended by a zero.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            nullptr);
        if (!reply) continue;
        const std::string names(static_cast<const char*>(xcb_get_property_value(reply)),
                                xcb_get_property_value_length(reply));
        free(reply);
        // In "app\0Prog\0" the split is at 3 and the comparison starts at 4, so the instance name
        // plays no part. A property without a zero is no match.
        const size_t split = names.find('\0');
        if (split != std::string::npos && names.compare(split + 1, wmClass.size(), wmClass) == 0) {
            shown.push_back(window);
        }
    }
    return shown;
}

std::pair<int, int> XDisplay::Size(xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    const std::pair<int, int> size =
        geometry ? std::make_pair(int(geometry->width), int(geometry->height))
                 : std::make_pair(0, 0);
    free(geometry);
    return size;
}

xcb_window_t XDisplay::ShownWindowSized(const std::string& wmClass, int minSide, int maxSide) {
    for (xcb_window_t window : ShownWindowsOf(wmClass)) {
        const auto [width, height] = Size(window);
        // The smaller side is held against the lower bound and the larger against the upper. With
        // 0 and 64, a 48 by 24 window fits and a 48 by 100 one doesn't.
        if (std::min(width, height) >= minSide && std::max(width, height) <= maxSide) return window;
    }
    return XCB_NONE;
}

xcb_window_t XDisplay::ShownSmallWindow(const std::string& wmClass, int maxSide) {
    return ShownWindowSized(wmClass, 0, maxSide);
}

xcb_window_t XDisplay::ShownLargeWindow(const std::string& wmClass, int minSide) {
    return ShownWindowSized(wmClass, minSide, std::numeric_limits<int>::max());
}

xcb_window_t XDisplay::ShownMenu(const std::string& wmClass) {
    const xcb_atom_t type = Atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t popupMenu = Atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    for (xcb_window_t window : ShownWindowsOf(wmClass)) {
        // A window may list several types in order of preference; Property reads the first one
        // only.
        if (Property(window, type, XCB_ATOM_ATOM) == popupMenu) return window;
    }
    return XCB_NONE;
}

// Climbs from parent to parent until the parent is the root. A framed window therefore gives its
// frame, and an unframed one directly under the root gives itself.
xcb_window_t XDisplay::TopLevel(xcb_window_t window) {
    for (;;) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
        if (!tree) return XCB_NONE;
        const bool top = tree->parent == tree->root;
        const xcb_window_t parent = tree->parent;
        free(tree);
        if (top) return window;
        window = parent;
    }
}

// Stacking order exists only among siblings, so both windows are first traced to their ancestors
// directly under the root. If these are at 2 and 0 in the root's list, the answer is true. One
// that isn't in the list stays at -1 and makes it false, as do two windows in the same frame.
bool XDisplay::IsAbove(xcb_window_t upper, xcb_window_t lower) {
    const xcb_window_t upperFrame = TopLevel(upper);
    const xcb_window_t lowerFrame = TopLevel(lower);
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, Root()), nullptr);
    if (!tree) return false;
    // Bottom first.
    const xcb_window_t* children = xcb_query_tree_children(tree);
    int upperAt = -1;
    int lowerAt = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        if (children[i] == upperFrame) upperAt = i;
        if (children[i] == lowerFrame) lowerAt = i;
    }
    free(tree);
    return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
}

}  // namespace nrx::test
