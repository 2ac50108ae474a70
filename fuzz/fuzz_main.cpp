// Fuzz target: the whole program, through its main, on a directory that
// holds the input as its only file.  The BMP goes into the current
// directory, as always, and is removed after each run; the process does not
// change directory, since the fuzzer reads its corpus by relative names.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/driver.h"

namespace {

std::string input_path;  // the input file in its own directory
std::string pattern;     // that directory's "*.d8"

void write_file(const std::string &name, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (input_path.empty()) {
        char tmpl[] = "/tmp/d8fuzz-main-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        input_path = std::string(tmpl) + "/INPUT.D8";
        pattern = std::string(tmpl) + "/*.d8";
    }
    write_file(input_path, data, size);
    char arg0[] = "d8tobmp";
    char quiet[] = "-q";
    char *argv[] = {arg0, quiet, pattern.data(), nullptr};
    int status = d8tobmp_main(3, argv);
    if (status != 0 && status != 2) std::abort();  // the input file always matches: converted or failed
    unlink("INPUT.bmp");
    return 0;
}
