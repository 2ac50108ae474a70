// d8tobmp: converts every D8 image matching one file-name pattern into an
// 8-bit palettised BMP file.  See driver.h.
#include "app/driver.h"
#include "app/tempout.h"

int main(int argc, char **argv) {
    tempout_install_signals();
    return d8tobmp_main(argc, argv);
}
