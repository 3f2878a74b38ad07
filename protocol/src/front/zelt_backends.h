// The backends this build carries; zelt_global_init registers each of them once.
#pragma once

void zelt_register_builtin_backends();
