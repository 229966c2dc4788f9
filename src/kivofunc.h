// The platform query: the hardware-interface library, the capability
// document, the board identity read out of it, and the kivo.json dump.
#pragma once

#include <array>
#include <cstddef>

inline constexpr std::size_t kBoardFieldSize = 100;

struct KivoInfo {
    std::array<char, kBoardFieldSize> board_name;
    std::array<char, kBoardFieldSize> manufacturer;
};

using KivoIoTInitializeFn = int (*)();
using KivoIoTUninitializeFn = int (*)();
using KivoIoTGetPFCapabilityStringFn = char *(*)();
using KivoIoTMemFreeFn = void (*)(void *);

extern void *hGetProcIDDLL;
extern KivoIoTInitializeFn pKivoIoTInitialize;
extern KivoIoTUninitializeFn pKivoIoTUninitialize;
extern KivoIoTGetPFCapabilityStringFn pKivoIoTGetPFCapabilityString;
extern KivoIoTMemFreeFn pKivoIoTMemFree;
extern char *gCapability;
extern KivoInfo kivoInfo;

void *OpenLib(const char *path);
int CloseLib(void *handle);
void *GetLibFnAddress(void *handle, const char *name);

int kivo_load();
char *kivo_get_capability();
int kivo_unload();
int kivo_entry();
void kivo_exit();
void parse_capability(const char *text, KivoInfo &info);
void get_board_name(char *out);
void get_manufacturer(char *out);
void generate_kivo_jsonfile(const char *path);
