/* The shared library takes every object of nrxkit; CMake needs one source of its own. */
