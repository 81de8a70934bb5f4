// peekra: entry point of the media prober.
#include "peekra/peekra_main.h"

int main(int argc, char **argv)
{
    return peekra_main(argc, argv);
}
