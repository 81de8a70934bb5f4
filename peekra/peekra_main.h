// peekra's entry: the whole run of the prober, which peekra.cpp's main()
// calls.
#pragma once

// Runs peekra on its command line; returns the process's exit status (0 or 1).
int peekra_main(int argc, char **argv);
