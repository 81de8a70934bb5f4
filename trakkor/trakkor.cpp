// trakkor: entry point of the camera track extractor.
#include "trakkor/trakkor_main.h"

int main(int argc, char **argv)
{
    return trakkor_main(argc, argv);
}
