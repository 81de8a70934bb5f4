// dede: the multitrack composer's entry point.
#define SDL_MAIN_HANDLED
#include "dede/driver.h"

int main(int argc, char **argv)
{
    return dede_main(argc, argv);
}
