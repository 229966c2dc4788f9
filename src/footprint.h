// What start-up leaves resident that the supervision loop never uses again.
#pragma once

// Gives back, before the loop begins: the heap's free pages and the stack
// below the caller's frame at once, and the mapped pages of code and
// read-only data that start-up touched right after the next fork (the first
// child's launch), in the parent. Call it from a shallow frame (main):
// everything deeper than the caller is taken to be done with.
void release_startup_memory();
