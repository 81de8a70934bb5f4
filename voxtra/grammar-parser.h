// GBNF grammar text parsed into the element arrays of libwhisper's grammar
// interface, checked so that the decoder can neither hang nor read a
// missing rule, and printed back in a readable form.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vd {

struct grammar_parse_state {
    // Rule names (given and generated) to ids, ids in order of first appearance.
    std::map<std::string, uint32_t> symbol_table;
    // Rules by id: alternatives separated by ALT, closed by END.
    std::vector<std::vector<whisper_grammar_element>> rule_table;

    // One pointer per rule id to its first element (null for an empty rule);
    // valid while the state lives unchanged.
    std::vector<const whisper_grammar_element *> c_rules() const;
};

// Parses and checks a NUL-terminated grammar text. Any error is printed
// ("parse: error parsing grammar: ...") and gives an empty state.
grammar_parse_state parse_grammar(const char *src);

// Prints every rule; stops with a message on standard error at a malformed one.
void print_grammar(FILE *file, const grammar_parse_state &state);

} // namespace vd
