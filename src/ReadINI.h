// Key lookup in INI-style text files, under felto.ini's strict line rules:
// names and values are taken verbatim, ";" starts a comment, and a section,
// once entered, is never left. Each call opens, scans and closes the file.
#pragma once

#include <cstddef>

// One line holds at most kIniLineBufferSize - 1 bytes.
inline constexpr std::size_t kIniLineBufferSize = 1024;
// "[" + section + "]" and its NUL must fit this buffer.
inline constexpr std::size_t kIniHeaderBufferSize = 512;

char *GetIniKeyStringDef(const char *title, const char *key, const char *filename, char *buf,
                         std::size_t size, const char *def);
int GetIniKeyIntDef(const char *title, const char *key, const char *filename, int def);
double GetIniKeyDoubleDef(const char *title, const char *key, const char *filename, double def);
int GetIniKeyInt(const char *title, const char *key, const char *filename);
// Not reentrant: every call shares one static result buffer.
char *GetIniKeyString(const char *title, const char *key, const char *filename);
// The error number of the last lookup's failed call, 0 if it had none. A
// lookup whose file was there but could not be read to the end (a failed
// read or fstat, or an open that failed for a reason other than the file's
// absence or refusal) writes nothing and gives what a missing key gives; the
// caller must not take that for the file's answer.
int GetIniLastError();

// Builds the path of name beside the program named by this process's own
// command line. buf must hold at least 261 bytes. 0 on success, -1 otherwise.
int GetCurrentPath(char *buf, const char *name);
