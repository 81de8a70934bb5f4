// String scanners that search from the end of the text.
#include "trakkor/mystring.h"

#include <cstring>

namespace {
bool usable(const char *s, const char *set)
{
    return s && *s && set && *set;
}
} // namespace

const char *strrpbrk(const char *s, const char *set)
{
    if (!usable(s, set))
        return nullptr;
    for (size_t i = std::strlen(s); i-- > 0;)
        if (std::strchr(set, s[i]))
            return s + i;
    return nullptr;
}

size_t strrspn(const char *s, const char *set)
{
    if (!usable(s, set))
        return 0;
    const size_t len = std::strlen(s);
    size_t n = 0;
    while (n < len && std::strchr(set, s[len - 1 - n]))
        ++n;
    return n;
}

size_t strrcspn(const char *s, const char *set)
{
    if (!usable(s, set))
        return 0;
    const size_t len = std::strlen(s);
    size_t n = 0;
    while (n < len && !std::strchr(set, s[len - 1 - n]))
        ++n;
    return n;
}

char *strrtok(char *s, const char *set)
{
    // The text still to be tokenised; the tokens already given lie behind it.
    static char *saved = nullptr;
    if (s)
        saved = s;
    // Like the other scanners: nothing for a missing or empty character set
    // (the text stays saved for a later call with a set).
    if (!saved || !set || !*set)
        return nullptr;
    size_t len = std::strlen(saved);
    while (len > 0 && std::strchr(set, saved[len - 1]))
        saved[--len] = '\0';
    if (len == 0) {
        saved = nullptr;
        return nullptr;
    }
    size_t i = len;
    while (i > 0 && !std::strchr(set, saved[i - 1]))
        --i;
    char *token = saved + i;
    if (i == 0) {
        saved = nullptr; // the whole text was the token; further calls give none
    } else {
        saved[i - 1] = '\0';
    }
    return token;
}
