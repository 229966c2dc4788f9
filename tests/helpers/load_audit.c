/*
 * A loader audit module (LD_AUDIT) for the tests: it records which shared
 * objects the loader opens and closes in the audited process, and can refuse
 * a library as if it were not installed.
 *
 *   FELTO_AUDIT_LOG=<file>     every event appends one line to that file:
 *                              "open <path>", "close <path>" or
 *                              "refuse <name>"
 *   FELTO_AUDIT_REFUSE=<name>  a library whose file name begins with <name>
 *                              is not found, wherever it is looked for
 *
 * A close is recorded when the loader unloads an object, which happens for a
 * library released with dlclose and, at exit, for every object still loaded.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record(const char *event, const char *name) {
    const char *path = getenv("FELTO_AUDIT_LOG");
    if (!path || !*path) return;
    char line[4200];
    int len = snprintf(line, sizeof line, "%s %s\n", event, name);
    if (len <= 0) return;
    if ((size_t)len >= sizeof line) len = sizeof line - 1;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, (size_t)len);
    (void)ignored;
    close(fd);
}

static const char *file_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

unsigned int la_version(unsigned int version) { return version; }

/* Only objects with a file: the program itself and the vDSO have none. */
unsigned int la_objopen(struct link_map *map, Lmid_t lmid, uintptr_t *cookie) {
    (void)lmid;
    (void)cookie;
    if (map->l_name && map->l_name[0]) record("open", map->l_name);
    return 0;
}

unsigned int la_objclose(uintptr_t *cookie) {
    const struct link_map *map = (const struct link_map *)*cookie;
    if (map && map->l_name && map->l_name[0]) record("close", map->l_name);
    return 0;
}

char *la_objsearch(const char *name, uintptr_t *cookie, unsigned int flag) {
    (void)cookie;
    const char *refused = getenv("FELTO_AUDIT_REFUSE");
    if (!refused || !*refused || strncmp(file_name(name), refused, strlen(refused)) != 0) return (char *)name;
    if (flag == LA_SER_ORIG) record("refuse", name);
    return NULL;
}
