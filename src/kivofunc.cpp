// Placeholder until the platform query lands: no library, no document.
#include "kivofunc.h"

void *hGetProcIDDLL = nullptr;
KivoIoTInitializeFn pKivoIoTInitialize = nullptr;
KivoIoTUninitializeFn pKivoIoTUninitialize = nullptr;
KivoIoTGetPFCapabilityStringFn pKivoIoTGetPFCapabilityString = nullptr;
KivoIoTMemFreeFn pKivoIoTMemFree = nullptr;
char *gCapability = nullptr;
KivoInfo kivoInfo = {};

int kivo_entry() { return 0; }
void kivo_exit() {}
void generate_kivo_jsonfile(const char *) {}
void *OpenLib(const char *) { return nullptr; }
int CloseLib(void *) { return 0; }
void *GetLibFnAddress(void *, const char *) { return nullptr; }
int kivo_load() { return 0; }
char *kivo_get_capability() { return nullptr; }
int kivo_unload() { return -1; }
void parse_capability(const char *, KivoInfo &) {}
void get_board_name(char *) {}
void get_manufacturer(char *) {}
