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
