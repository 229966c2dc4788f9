// What start-up leaves resident that the supervision loop never uses again.
#pragma once

// Gives back, before the loop begins: the heap's free pages, the stack below
// the caller's frame, and the mapped pages of code and read-only data that
// start-up touched. Call it from a shallow frame (main): everything deeper
// than the caller is taken to be done with.
void release_startup_memory();
