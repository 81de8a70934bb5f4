// showra: entry point.
#include <cstdio>

int main(int, char **)
{
    std::fprintf(stderr, "showra: not built yet\n");
    return 1;
}
