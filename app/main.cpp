// d8tobmp: converts every D8 image matching one file-name pattern into an
// 8-bit palettised BMP file.  See driver.h.
#include "app/driver.h"

int main(int argc, char **argv) { return d8tobmp_main(argc, argv); }
