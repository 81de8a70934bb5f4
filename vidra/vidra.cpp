// vidra: entry point of the media converter.
#include "vidra/vidra_main.h"

int main(int argc, char **argv)
{
    return vidra_main(argc, argv);
}
