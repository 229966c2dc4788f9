// felto's entry: start-up, the platform query, then the supervision loop.
#include "felto.h"
#include "kivofunc.h"
#include "utils.h"

int main(int argc, char **argv) {
    // The build's timings: the shipped ones, or a test build's (felto_fastpass),
    // or a tool build's pass (FELTO_PASS_MS, the soak).
#ifdef FELTO_FAST_PASS
    gTimings = kFastPassTimings;
#endif
#ifdef FELTO_PASS_MS
    gTimings.pass_ms = FELTO_PASS_MS;
#endif
    prepare_process_state();
    notify_setup();

    if (const char *why = get_module_path(gModulePath.data())) stop_without_folder(why);
    load_config();
    debugprint("%s v%s\n", gProjectName.data(), gProjectVer.data());
    show_config_var();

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
