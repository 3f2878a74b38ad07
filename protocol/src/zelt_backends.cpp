#include "zelt_backends.h"

// Backends register themselves here as they are built; an index left empty
// answers -477 for every call through it.
void zelt_register_builtin_backends() {}
