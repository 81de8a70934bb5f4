// trakkor's entry: the whole run of the track extractor, which trakkor.cpp's
// main() calls.
#pragma once

// Runs trakkor on its command line; returns the process's exit status.
int trakkor_main(int argc, char **argv);
