// Fuzz target: the whole program, through its main, on a directory that
// holds the input as its only file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/driver.h"

namespace {

std::string work_dir;

void write_file(const char *name, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(name, "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (work_dir.empty()) {
        char tmpl[] = "/tmp/d8fuzz-main-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        work_dir = tmpl;
        if (chdir(work_dir.c_str()) != 0) std::abort();
    }
    write_file("INPUT.D8", data, size);
    char arg0[] = "d8tobmp";
    char arg1[] = "*.d8";
    char *argv[] = {arg0, arg1, nullptr};
    int status = d8tobmp_main(2, argv);
    if (status != 0) std::abort();  // the input file always matches
    unlink("INPUT.bmp");
    return 0;
}
