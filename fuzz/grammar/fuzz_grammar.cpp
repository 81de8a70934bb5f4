// Fuzzes the GBNF grammar parser with its checks, the element arrays it
// hands out and the printer. A grammar that passes must be one the decoder
// can walk: every reference leads to a non-empty rule ending in END.
#include "voxtra/grammar-parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Refused grammars are reported on standard error; run with
    // -close_fd_mask=2 to keep that out of libFuzzer's own output.
    static FILE *sink = fopen("/dev/null", "w");
    const std::string text(reinterpret_cast<const char *>(data), size);
    const vd::grammar_parse_state state = vd::parse_grammar(text.c_str());
    const auto rules = state.c_rules();
    for (size_t i = 0; i < rules.size(); ++i) {
        const auto &rule = state.rule_table[i];
        if (rule.empty())
            continue;
        if (rule.back().type != WHISPER_GRETYPE_END)
            abort();
        for (const auto &e : rule)
            if (e.type == WHISPER_GRETYPE_RULE_REF && (e.value >= rules.size() || !rules[e.value]))
                abort();
    }
    vd::print_grammar(sink, state);
    return 0;
}
