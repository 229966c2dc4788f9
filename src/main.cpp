// felto's entry: start-up, the platform query, then the supervision loop.
#include "felto.h"
#include "kivofunc.h"
#include "utils.h"

#ifndef FELTO_PASS_MS
#define FELTO_PASS_MS kPassMilliseconds
#endif
#ifndef FELTO_KIVO_DEADLINE_MS
#define FELTO_KIVO_DEADLINE_MS kKivoDeadlineMs
#endif
#ifndef FELTO_STOP_GRACE_MS
#define FELTO_STOP_GRACE_MS (kStopGraceSeconds * 1000)
#endif

int main(int argc, char **argv) {
    gPassMilliseconds = FELTO_PASS_MS;
    gStopGraceMilliseconds = FELTO_STOP_GRACE_MS;
    prepare_process_state();
    notify_setup();

    if (const char *why = get_module_path(gModulePath.data())) stop_without_folder(why);
    load_config();
    debugprint("%s v%s\n", gProjectName.data(), gProjectVer.data());
    show_config_var();

    gKivoDeadlineMs = FELTO_KIVO_DEADLINE_MS;
    kivo_entry();
    notify_set_board(kivoInfo.board_name.data(), kivoInfo.manufacturer.data());
    if (gGenerateKivoFileEn == 1) {
        char path[kPathBufferSize] = {};
        str_combine_path_file(path, gModulePath.data(), gKivoDumpFile.data());
        generate_kivo_jsonfile(path);
    }

    int result = be_linux_service(argc, argv);
    kivo_exit();
    return result;
}
