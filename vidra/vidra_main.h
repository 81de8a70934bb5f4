// vidra's entry: the whole run of the converter, which vidra.cpp's main()
// calls.
#pragma once

// Runs vidra on its command line; returns the process's exit status.
int vidra_main(int argc, char **argv);
