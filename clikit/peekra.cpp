// peekra: entry point.
#include <cstdio>

int main(int, char **)
{
    std::fprintf(stderr, "peekra: not built yet\n");
    return 1;
}
