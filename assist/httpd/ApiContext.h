// What the local API's handlers act on: the program's core and its gate portal. The daemon
// builds it once and hands it to every handler and to the key check, so none of them reaches
// for a process-wide pointer, and tests call a handler with the objects they made.
#pragma once

class NorixCore;
class NorixPortal;

struct ApiContext {
    NorixCore* core = nullptr;
    // Null where the program runs without gates: the gate routes then answer 17.
    NorixPortal* portal = nullptr;
};
