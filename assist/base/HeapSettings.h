// How the process's heap gives memory back, set as the program starts, before it makes any
// thread. glibc keeps what a thread frees in that thread's arena, up to a threshold it raises
// to twice the largest block ever handed back, and makes up to eight arenas a core: after
// 10 + 10 transfers of 64 MiB the transfers' threads (the kit's and the program's) had left
// 40 arenas, each with about 1 MiB free at its top that malloc_trim does not give back, some
// 30 MiB resident for as long as the program ran. A fixed threshold gives an arena's free top
// back as it is freed, and a bound on the arenas bounds what each keeps below it.
#pragma once

// The heap's settings for the whole process; call it before any other thread starts.
void SetHeapToGiveMemoryBack();

// Gives the pages of every arena's free blocks back to the system. For the end of work that
// freed a large working set while blocks it made later stay in use: glibc gives back only the
// free top of an arena, and the pages below those blocks would stay resident.
void GiveFreedPagesBack();
