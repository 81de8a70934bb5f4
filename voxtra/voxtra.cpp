// voxtra: entry point of the speech transcriber.
#include "voxtra/cli.h"

int main(int argc, char **argv)
{
    return voxtra_main(argc, argv);
}
