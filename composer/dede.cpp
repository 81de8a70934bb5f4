// dede: entry point.
#include <cstdio>

int main(int, char **)
{
    std::fprintf(stderr, "dede: not built yet\n");
    return 1;
}
