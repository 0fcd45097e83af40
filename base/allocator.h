#pragma once

// Call once at the start of main(), before any thread exists.
// glibc gives each allocating thread an arena of its own; a call's frames are made on the
// decoder thread and freed on the GUI thread, and across many arenas what is freed is not
// reused soon enough, so resident memory creeps for the whole call. Two arenas keep it flat.
// MALLOC_ARENA_MAX in the environment still wins. Elsewhere this does nothing.
void limit_allocator_arenas();
