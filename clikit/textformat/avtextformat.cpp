// Text-format context: registry, open/close, sections and value puts.
#define VD_SOURCE_PATH "clikit/textformat/avtextformat"
#include "clikit/textformat/avtextformat.h"

#include <cstring>

const AVTextFormatter *const avtext_formatter_registry[] = {
    &avtextformatter_default,
    &avtextformatter_compact,
    &avtextformatter_csv,
    &avtextformatter_flat,
    &avtextformatter_ini,
    &avtextformatter_json,
    &avtextformatter_xml,
    &avtextformatter_mermaid,
    &avtextformatter_mermaidhtml,
    nullptr,
};

const AVTextFormatter *avtext_find_formatter(const char *name)
{
    if (!name)
        return nullptr;
    for (int i = 0; avtext_formatter_registry[i]; i++) {
        const AVTextFormatter *f = avtext_formatter_registry[i];
        size_t n = strlen(f->name);
        if (!strncmp(name, f->name, n) && (name[n] == '\0' || name[n] == '='))
            return f;
    }
    return nullptr;
}
