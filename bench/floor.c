/*
 * The floor of felto's start-up: the least a supervisor of its design does
 * between its own exec and its child's. It forks a helper (felto queries
 * the hardware library in one), waits for it to end, then forks the child
 * and execs it; it reads no configuration and writes nothing. SIGTERM ends
 * the child and then the floor. It never relaunches.
 *
 *   floor PROGRAM [ARG...]
 */
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: floor PROGRAM [ARG...]\n");
        return 2;
    }
    signal(SIGTERM, on_term);
    pid_t helper = fork();
    if (helper == 0) _exit(0);
    if (helper > 0) waitpid(helper, NULL, 0);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_DFL);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    while (!stop) pause();
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, NULL, 0);
    }
    return 0;
}
