/* A C program that does nothing but wait for a signal: what the loader
 * writes for any program before main, to hold felto's against. */
#include <unistd.h>

int main(void) {
    for (;;) pause();
}
