// vidra: entry point.
#include <cstdio>

int main(int, char **)
{
    std::fprintf(stderr, "vidra: not built yet\n");
    return 1;
}
