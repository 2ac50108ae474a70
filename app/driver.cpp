#include "app/driver.h"

int d8tobmp_main(int argc, char **argv) {
    (void)argv;
    return argc < 2 ? 1 : 3;
}
