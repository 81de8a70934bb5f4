// Reverse string scanners (from the end of the text). A missing or empty
// text or character set gives 0 or none.
#pragma once

#include <cstddef>

// The last character of `s` that is in `set`; none when there is none.
const char *strrpbrk(const char *s, const char *set);
// Length of the run at the end of `s` made only of characters of `set`.
size_t strrspn(const char *s, const char *set);
// Length of the run at the end of `s` made only of characters not in `set`.
size_t strrcspn(const char *s, const char *set);
// Tokenises from the end: drops the trailing set characters, cuts the text
// at the last set character left and gives the token after it (the whole
// text when no set character is left; none when only set characters remain).
// With no text it goes on with the text of the previous call.
char *strrtok(char *s, const char *set);
