/*
 * Caps glibc's arenas through mallopt; even an empty MALLOC_ARENA_MAX prevents it.
 */
#include "base/allocator.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void limit_allocator_arenas() {
#if defined(__GLIBC__)
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
#endif
}
