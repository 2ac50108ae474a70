// The batch driver: expands the pattern and converts every match.
#pragma once

int d8tobmp_main(int argc, char **argv);
