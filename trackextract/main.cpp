// trakkor: entry point.
#include <cstdio>

int main(int, char **)
{
    std::fprintf(stderr, "trakkor: not built yet\n");
    return 1;
}
