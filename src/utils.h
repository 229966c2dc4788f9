// Shared helpers: the executable's folder, path joining, file probes and
// writes, the diagnostic output, and the child-process primitives.
#pragma once

#include <cstddef>

// The path limit used throughout: at most 260 characters in a path.
inline constexpr std::size_t kPathMax = 260;
// A buffer that receives a joined path must hold the path and its NUL.
inline constexpr std::size_t kPathBufferSize = kPathMax + 1;
// Slots of a child's argument vector: the name, 18 words and the null.
inline constexpr int kArgvSlots = 20;
// How long a child may ignore SIGABRT before it is sent SIGKILL.
inline constexpr int kStopGraceSeconds = 10;

// Paths and files.
void get_module_path(char *out);  // out holds kPathMax bytes
void str_combine_path_file(char *out, const char *dir, const char *name);
int is_file_exist(const char *path);
int write_buffer_to_file(const char *path, const char *text);
int file_mode_as_public(const char *path);
int folder_mode_as_public(const char *path);
int folder_create(const char *path);
void remove_file(const char *path);
void my_sleep(int seconds);

// Diagnostic output on stderr, only while gDebugEn is nonzero.
void debugprint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Child processes.
int process_launch(int *pid, const char *dir, const char *name, const char *param);
int is_process_running(int pid);
void process_kill(int pid);
void str_split_to_array(char **out, char *text, const char *delims, int max);
void str_array_null(char **arr, int count);

// The launcher remembers its one child so that the probe and the stop reach
// that process only, never another that later gets the same pid.
// child_record_reaped is async-signal-safe: the SIGCHLD handler calls it.
void child_record_reaped(int pid);
void child_record_forget();

// The signal state a launched child must start with: felto's own inherited
// mask and dispositions, captured before felto changes any of them.
void child_capture_inherited_signals();
