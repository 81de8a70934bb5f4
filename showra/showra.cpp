// showra: entry point of the media player.
#include "showra/showra_core.h"

int main(int argc, char **argv)
{
    return showra_main(argc, argv);
}
