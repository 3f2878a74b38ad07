#include "zelt_backends.h"

#include "ws_backend/ws_backend.h"

// Backends register themselves here as they are built; an index left empty
// answers -477 for every call through it.
void zelt_register_builtin_backends() {
    ws_backend_init();
}
