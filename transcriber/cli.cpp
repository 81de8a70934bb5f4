// voxtra: entry point.
#include <cstdio>

int main(int, char **)
{
    std::fprintf(stderr, "voxtra: not built yet\n");
    return 1;
}
