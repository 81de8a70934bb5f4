// Recursive-descent GBNF parser. Errors are thrown as std::runtime_error
// inside and caught at the two entry points.
#include "voxtra/grammar-parser.h"

#include <stdexcept>
#include <utility>

namespace vd {

namespace {

using element = whisper_grammar_element;

// Nesting of parentheses is recursion here; deeper input is refused
// rather than running the stack out.
constexpr int k_max_nesting = 256;

uint32_t get_symbol_id(grammar_parse_state &state, const char *src, size_t len)
{
    const uint32_t next_id = uint32_t(state.symbol_table.size());
    auto result = state.symbol_table.insert(std::make_pair(std::string(src, len), next_id));
    return result.first->second;
}

uint32_t generate_symbol_id(grammar_parse_state &state, const std::string &base_name)
{
    const uint32_t next_id = uint32_t(state.symbol_table.size());
    state.symbol_table[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

void add_rule(grammar_parse_state &state, uint32_t rule_id, const std::vector<element> &rule)
{
    if (state.rule_table.size() <= rule_id)
        state.rule_table.resize(size_t(rule_id) + 1);
    state.rule_table[rule_id] = rule;
}

bool is_name_char(char c)
{
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

std::pair<uint32_t, const char *> decode_utf8(const char *src)
{
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first_byte = uint8_t(*src);
    const int len = lookup[first_byte >> 4];
    const uint8_t mask = uint8_t((1 << (8 - len)) - 1);
    uint32_t value = first_byte & mask;
    const char *end = src + len; // may point past the NUL: the loop stops there
    const char *pos = src + 1;
    for (; pos < end && *pos; pos++)
        value = (value << 6) + (uint8_t(*pos) & 0x3F);
    return {value, pos};
}

std::pair<uint32_t, const char *> parse_hex(const char *src, int size)
{
    const char *pos = src;
    const char *end = src + size;
    uint32_t value = 0;
    for (; pos < end && *pos; pos++) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f')
            value += uint32_t(c - 'a' + 10);
        else if ('A' <= c && c <= 'F')
            value += uint32_t(c - 'A' + 10);
        else if ('0' <= c && c <= '9')
            value += uint32_t(c - '0');
        else
            break;
    }
    if (pos != end)
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    return {value, pos};
}

const char *skip_blank(const char *pos, bool newline_ok)
{
    while (*pos) {
        if (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
            if (*pos == '#') {
                while (*pos && *pos != '\r' && *pos != '\n')
                    pos++;
            } else {
                pos++;
            }
        } else {
            break;
        }
    }
    return pos;
}

const char *parse_name(const char *src)
{
    const char *pos = src;
    while (is_name_char(*pos))
        pos++;
    if (pos == src)
        throw std::runtime_error(std::string("expecting name at ") + src);
    return pos;
}

std::pair<uint32_t, const char *> parse_char(const char *src)
{
    if (*src == '\\') {
        switch (src[1]) {
        case 'x': return parse_hex(src + 2, 2);
        case 'u': return parse_hex(src + 2, 4);
        case 'U': return parse_hex(src + 2, 8);
        case 't': return {'\t', src + 2};
        case 'r': return {'\r', src + 2};
        case 'n': return {'\n', src + 2};
        case '\\':
        case '"':
        case '[':
        case ']': return {uint8_t(src[1]), src + 2};
        default: throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    } else if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

const char *parse_alternates(grammar_parse_state &state, const char *src, const std::string &rule_name, uint32_t rule_id,
                             bool is_nested, int depth);

const char *parse_sequence(grammar_parse_state &state, const char *src, const std::string &rule_name,
                           std::vector<element> &out_elements, bool is_nested, int depth)
{
    size_t last_sym_start = out_elements.size();
    bool have_item = false;
    const char *pos = src;
    while (*pos) {
        if (*pos == '"') { // literal string
            pos++;
            last_sym_start = out_elements.size();
            have_item = true;
            while (*pos != '"') {
                auto char_pair = parse_char(pos);
                pos = char_pair.second;
                out_elements.push_back({WHISPER_GRETYPE_CHAR, char_pair.first});
            }
            pos = skip_blank(pos + 1, is_nested);
        } else if (*pos == '[') { // char range(s)
            pos++;
            whisper_gretype start_type = WHISPER_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = WHISPER_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out_elements.size();
            have_item = true;
            while (*pos != ']') {
                auto char_pair = parse_char(pos);
                pos = char_pair.second;
                const whisper_gretype type =
                    last_sym_start < out_elements.size() ? WHISPER_GRETYPE_CHAR_ALT : start_type;
                out_elements.push_back({type, char_pair.first});
                if (pos[0] == '-' && pos[1] != ']') {
                    auto endchar_pair = parse_char(pos + 1);
                    pos = endchar_pair.second;
                    out_elements.push_back({WHISPER_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = skip_blank(pos + 1, is_nested);
        } else if (is_name_char(*pos)) { // rule reference
            const char *name_end = parse_name(pos);
            const uint32_t ref_rule_id = get_symbol_id(state, pos, size_t(name_end - pos));
            pos = skip_blank(name_end, is_nested);
            last_sym_start = out_elements.size();
            have_item = true;
            out_elements.push_back({WHISPER_GRETYPE_RULE_REF, ref_rule_id});
        } else if (*pos == '(') { // grouping
            if (depth >= k_max_nesting)
                throw std::runtime_error(std::string("grouping nested too deeply at ") + pos);
            pos = skip_blank(pos + 1, true);
            const uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            pos = parse_alternates(state, pos, rule_name, sub_rule_id, true, depth + 1);
            last_sym_start = out_elements.size();
            have_item = true;
            out_elements.push_back({WHISPER_GRETYPE_RULE_REF, sub_rule_id});
            if (*pos != ')')
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            pos = skip_blank(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') { // repetition operator
            if (!have_item)
                throw std::runtime_error(std::string("expecting preceding item to */+/? at ") + pos);
            // S ::= X S | (*), S ::= X S | X (+), S ::= X | (?)
            const uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            const std::vector<element> item(out_elements.begin() + std::ptrdiff_t(last_sym_start), out_elements.end());
            std::vector<element> sub_rule(item);
            if (*pos == '*' || *pos == '+')
                sub_rule.push_back({WHISPER_GRETYPE_RULE_REF, sub_rule_id});
            sub_rule.push_back({WHISPER_GRETYPE_ALT, 0});
            if (*pos == '+')
                sub_rule.insert(sub_rule.end(), item.begin(), item.end());
            sub_rule.push_back({WHISPER_GRETYPE_END, 0});
            add_rule(state, sub_rule_id, sub_rule);
            out_elements.resize(last_sym_start);
            out_elements.push_back({WHISPER_GRETYPE_RULE_REF, sub_rule_id});
            pos = skip_blank(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

const char *parse_alternates(grammar_parse_state &state, const char *src, const std::string &rule_name, uint32_t rule_id,
                             bool is_nested, int depth)
{
    std::vector<element> rule;
    const char *pos = parse_sequence(state, src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({WHISPER_GRETYPE_ALT, 0});
        pos = skip_blank(pos + 1, true);
        pos = parse_sequence(state, pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({WHISPER_GRETYPE_END, 0});
    add_rule(state, rule_id, rule);
    return pos;
}

const char *parse_rule_line(grammar_parse_state &state, const char *src)
{
    const char *name_end = parse_name(src);
    const char *pos = skip_blank(name_end, false);
    const size_t name_len = size_t(name_end - src);
    const uint32_t rule_id = get_symbol_id(state, src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '='))
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    pos = skip_blank(pos + 3, true);
    pos = parse_alternates(state, pos, name, rule_id, false, 0);

    if (*pos == '\r')
        pos += pos[1] == '\n' ? 2 : 1;
    else if (*pos == '\n')
        pos++;
    else if (*pos)
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    return skip_blank(pos, true);
}

bool is_char_element(const element &e)
{
    switch (e.type) {
    case WHISPER_GRETYPE_CHAR:
    case WHISPER_GRETYPE_CHAR_NOT:
    case WHISPER_GRETYPE_CHAR_ALT:
    case WHISPER_GRETYPE_CHAR_RNG_UPPER: return true;
    default: return false;
    }
}

std::string rule_name_of(const grammar_parse_state &state, uint32_t id)
{
    for (const auto &kv : state.symbol_table)
        if (kv.second == id)
            return kv.first;
    return std::to_string(id);
}

// The decoder follows rule references at the head of every alternative
// until it reaches a character: a reference to a missing rule is read
// through a null pointer, and a reference cycle through nullable heads
// (left recursion) never reaches a character. Both are refused here.
void validate(const grammar_parse_state &state)
{
    const auto &rules = state.rule_table;
    const size_t n = rules.size();
    for (size_t i = 0; i < n; ++i) {
        for (const element &e : rules[i]) {
            if (e.type == WHISPER_GRETYPE_RULE_REF && (e.value >= n || rules[e.value].empty()))
                throw std::runtime_error("undefined rule identifier '" + rule_name_of(state, e.value) + "'");
        }
    }

    // Rules that can match the empty text, to a fixed point.
    std::vector<char> nullable(n, 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < n; ++i) {
            if (nullable[i])
                continue;
            bool alt_nullable = true;
            for (const element &e : rules[i]) {
                if (e.type == WHISPER_GRETYPE_END || e.type == WHISPER_GRETYPE_ALT) {
                    if (alt_nullable) {
                        nullable[i] = 1;
                        changed = true;
                        break;
                    }
                    alt_nullable = true;
                } else if (e.type == WHISPER_GRETYPE_RULE_REF) {
                    alt_nullable = alt_nullable && nullable[e.value];
                } else {
                    alt_nullable = false;
                }
            }
        }
    }

    // Edges from a rule to every rule that can come first in it.
    std::vector<std::vector<uint32_t>> heads(n);
    for (size_t i = 0; i < n; ++i) {
        bool at_head = true;
        for (const element &e : rules[i]) {
            if (e.type == WHISPER_GRETYPE_END || e.type == WHISPER_GRETYPE_ALT) {
                at_head = true;
            } else if (!at_head) {
                continue;
            } else if (e.type == WHISPER_GRETYPE_RULE_REF) {
                heads[i].push_back(e.value);
                at_head = nullable[e.value] != 0;
            } else {
                at_head = false;
            }
        }
    }

    // Depth-first search for a cycle, without recursion.
    std::vector<char> colour(n, 0); // 0 new, 1 on the path, 2 done
    std::vector<std::pair<uint32_t, size_t>> stack;
    for (size_t root = 0; root < n; ++root) {
        if (colour[root])
            continue;
        stack.push_back({uint32_t(root), 0});
        colour[root] = 1;
        while (!stack.empty()) {
            auto &[node, next] = stack.back();
            if (next < heads[node].size()) {
                const uint32_t to = heads[node][next++];
                if (colour[to] == 1)
                    throw std::runtime_error("left recursion in rule '" + rule_name_of(state, to) + "'");
                if (colour[to] == 0) {
                    colour[to] = 1;
                    stack.push_back({to, 0});
                }
            } else {
                colour[node] = 2;
                stack.pop_back();
            }
        }
    }
}

void print_code_point(FILE *file, uint32_t c)
{
    if (0x20 <= c && c <= 0x7f)
        fprintf(file, "%c", int(c));
    else
        fprintf(file, "<U+%04X>", c);
}

void print_rule_line(FILE *file, uint32_t rule_id, const std::vector<element> &rule,
                     const std::map<uint32_t, std::string> &symbol_id_names)
{
    if (rule.empty() || rule.back().type != WHISPER_GRETYPE_END)
        throw std::runtime_error("malformed rule, does not end with WHISPER_GRETYPE_END: " + std::to_string(rule_id));
    fprintf(file, "%s ::= ", symbol_id_names.at(rule_id).c_str());
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        const element elem = rule[i];
        switch (elem.type) {
        case WHISPER_GRETYPE_END:
            throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," + std::to_string(i));
        case WHISPER_GRETYPE_ALT: fprintf(file, "| "); break;
        case WHISPER_GRETYPE_RULE_REF: fprintf(file, "%s ", symbol_id_names.at(elem.value).c_str()); break;
        case WHISPER_GRETYPE_CHAR:
            fprintf(file, "[");
            print_code_point(file, elem.value);
            break;
        case WHISPER_GRETYPE_CHAR_NOT:
            fprintf(file, "[^");
            print_code_point(file, elem.value);
            break;
        case WHISPER_GRETYPE_CHAR_RNG_UPPER:
            if (i == 0 || !is_char_element(rule[i - 1]))
                throw std::runtime_error("WHISPER_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                         std::to_string(rule_id) + "," + std::to_string(i));
            fprintf(file, "-");
            print_code_point(file, elem.value);
            break;
        case WHISPER_GRETYPE_CHAR_ALT:
            if (i == 0 || !is_char_element(rule[i - 1]))
                throw std::runtime_error("WHISPER_GRETYPE_CHAR_ALT without preceding char: " +
                                         std::to_string(rule_id) + "," + std::to_string(i));
            print_code_point(file, elem.value);
            break;
        }
        if (is_char_element(elem)) {
            switch (rule[i + 1].type) {
            case WHISPER_GRETYPE_CHAR_ALT:
            case WHISPER_GRETYPE_CHAR_RNG_UPPER: break;
            default: fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

} // namespace

grammar_parse_state parse_grammar(const char *src)
{
    try {
        grammar_parse_state state;
        const char *pos = skip_blank(src, true);
        while (*pos)
            pos = parse_rule_line(state, pos);
        validate(state);
        return state;
    } catch (const std::exception &err) {
        fprintf(stderr, "parse: error parsing grammar: %s\n", err.what());
        return grammar_parse_state();
    }
}

void print_grammar(FILE *file, const grammar_parse_state &state)
{
    try {
        std::map<uint32_t, std::string> symbol_id_names;
        for (const auto &kv : state.symbol_table)
            symbol_id_names[kv.second] = kv.first;
        for (size_t i = 0, end = state.rule_table.size(); i < end; i++)
            print_rule_line(file, uint32_t(i), state.rule_table[i], symbol_id_names);
    } catch (const std::exception &err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", __func__, err.what());
    }
}

std::vector<const whisper_grammar_element *> grammar_parse_state::c_rules() const
{
    std::vector<const whisper_grammar_element *> ret;
    ret.reserve(rule_table.size());
    for (const auto &rule : rule_table)
        ret.push_back(rule.empty() ? nullptr : rule.data());
    return ret;
}

} // namespace vd
