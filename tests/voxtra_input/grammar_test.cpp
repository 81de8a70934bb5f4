// The GBNF grammar parser: printed forms, elements, every error message and
// the grammars refused because the decoder would hang or crash on them.
#include "voxtra/grammar-parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using parse_state = vd::grammar_parse_state;

namespace {

struct Printed {
    std::string out, err;
};

// Runs print_grammar into a memory stream and returns the grammar text and the error text apart,
// so a test can check what was written before a failure.
Printed print(const parse_state &state)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    testing::internal::CaptureStderr();
    vd::print_grammar(f, state);
    // buf and len are only sure to be current after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to this function, which copies it and frees
    // it.
    fclose(f);
    Printed p{std::string(buf, len), testing::internal::GetCapturedStderr()};
    free(buf);
    return p;
}

struct Parsed {
    parse_state state;
    std::string err;
};

// Parses with stderr captured. A refused grammar shows up as text in err together with an empty
// state, so callers look at both.
Parsed parse(const std::string &text)
{
    testing::internal::CaptureStderr();
    parse_state s = vd::parse_grammar(text.c_str());
    // Braced initialisers are evaluated from left to right, and the parse is already complete, so
    // the captured text holds all its messages.
    return {std::move(s), testing::internal::GetCapturedStderr()};
}

// Parses and prints in one go. The check on err is non-fatal: after a failure the printed form is
// still returned and compared as well.
std::string printed(const std::string &text)
{
    Parsed p = parse(text);
    EXPECT_EQ(p.err, "") << text;
    return print(p.state).out;
}

} // namespace

using E = whisper_grammar_element;
// Lets vectors of elements be compared. It stands outside the unnamed namespace because
// std::vector's comparison finds it through the global namespace of the element type.
static bool operator==(const E &a, const E &b) { return a.type == b.type && a.value == b.value; }

TEST(Grammar, PrintedBack)
{
    // Repetition becomes a generated rule: "x+" is "x r | x", "x*" is "x r" or nothing, and "x?"
    // is "x" or nothing. The new name is the outer rule's name plus the new rule's id, so in
    // "[a]+?" the "?" makes r_2, which refers to the r_1 made for "+". An empty "[]" leaves no
    // trace in the output.
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"root ::= [a-z]+ | \"x\"\n", "root ::= root_1 | [x] \nroot_1 ::= [a-z] root_1 | [a-z] \n"},
        // A rule continued after "|" on the next line; comments and CRLF.
        {"root ::= \"a\" |\n  \"b\" # two words\r\n", "root ::= [a] | [b] \n"},
        {"root ::= \" w\" [0-9]+", "root ::= [ ] [w] root_1 \nroot_1 ::= [0-9] root_1 | [0-9] \n"},
        // A group inside a group: both generated names follow the outer rule.
        {"s ::= (\"a\" (\"b\" | \"c\")) \"d\"", "s ::= s_1 [d] \ns_1 ::= [a] s_2 \ns_2 ::= [b] | [c] \n"},
        {"r ::= \"x\"* \"y\"?", "r ::= r_1 r_2 \nr_1 ::= [x] r_1 | \nr_2 ::= [y] | \n"},
        // Repetition applies to the reference that replaced the item.
        {"r ::= [a]+?", "r ::= r_2 \nr_1 ::= [a] r_1 | [a] \nr_2 ::= r_1 | \n"},
        {"r ::= [^a] [a-] [] [abc-e]", "r ::= [^a] [a-] [abc-e] \n"},
        // Escapes and code points: 0x7F is a byte, 0x80 and above in <U+...>.
        {"r ::= \"\\x7F\\x80\\u00e9\\U0001F600\\t\\\"\\[\\]\\\\\"",
         "r ::= [\x7f] [<U+0080>] [<U+00E9>] [<U+1F600>] [<U+0009>] [\"] [[] []] [\\] \n"},
        {"r ::= \"\xc3\xa9\xe2\x82\xac\"", "r ::= [<U+00E9>] [<U+20AC>] \n"},
        // A name defined twice keeps the later definition.
        {"a ::= \"1\"\na ::= \"2\"", "a ::= [2] \n"},
        {"  \n# only a comment\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(printed(c.text), c.want) << c.text;
}

TEST(Grammar, Elements)
{
    Parsed p = parse("r ::= [^a] [a-] []\n");
    ASSERT_EQ(p.err, "");
    ASSERT_EQ(p.state.rule_table.size(), 1u);
    // A CHAR or CHAR_NOT starts a new item and a CHAR_ALT extends the one before it. The dash in
    // "[a-]" has no upper end and so stands for itself, and "[]" adds no element.
    const std::vector<E> want = {{WHISPER_GRETYPE_CHAR_NOT, 'a'},
                                 {WHISPER_GRETYPE_CHAR, 'a'},
                                 {WHISPER_GRETYPE_CHAR_ALT, '-'},
                                 {WHISPER_GRETYPE_END, 0}};
    EXPECT_TRUE(p.state.rule_table[0] == want);

    Parsed q = parse("root ::= [a-z]+ | \"x\"\n");
    // A symbol's id is its index in rule_table. "root" is met first and gets 0; the rule made for
    // "+" gets 1.
    EXPECT_EQ(q.state.symbol_table.at("root"), 0u);
    EXPECT_EQ(q.state.symbol_table.at("root_1"), 1u);
    const auto c = q.state.c_rules();
    ASSERT_EQ(c.size(), 2u);
    // c_rules returns pointers into the vectors of rule_table, not copies, so they hold only while
    // the state lives and its rules stay unchanged.
    EXPECT_EQ(c[0], q.state.rule_table[0].data());
    EXPECT_EQ(c[1][0].type, WHISPER_GRETYPE_CHAR);
    EXPECT_EQ(c[1][1].type, WHISPER_GRETYPE_CHAR_RNG_UPPER);
}

TEST(Grammar, ParseErrors)
{
    // The text after "at" is the input not yet read, which pins down where the parser stopped. In
    // "my_rule" the name ends before the underscore, so "_rule" is what remains. A rule goes on
    // over a line break only if the "|" stands before it, so a line that starts with "|" lacks a
    // name.
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"x ::= *", "expecting preceding item to */+/? at *"},
        {"root ::= \"a\"\n| \"b\"\n", "expecting name at | \"b\"\n"},
        {"r := \"a\"", "expecting ::= at := \"a\""},
        {"r ::= \"a\" )", "expecting newline or end at )"},
        {"r ::= (\"a\" ", "expecting ')' at "},
        {"r ::= \"abc", "unexpected end of input"},
        {"r ::= [abc", "unexpected end of input"},
        {"r ::= [a-", "unexpected end of input"},
        {"r ::= \"\\q\"", "unknown escape at \\q\""},
        {"r ::= \"\\", "unknown escape at \\"},
        {"r ::= \"\\x4g\"", "expecting 2 hex chars at 4g\""},
        {"r ::= \"\\u12\"", "expecting 4 hex chars at 12\""},
        {"r ::= \"\\U1234567\"", "expecting 8 hex chars at 1234567\""},
        {"my_rule ::= \"a\"", "expecting ::= at _rule ::= \"a\""},
        {"::= \"a\"", "expecting name at ::= \"a\""},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.err, std::string("parse: error parsing grammar: ") + c.message + "\n") << c.text;
        // A failed parse returns both tables empty and no half-built rules, even if some of the
        // text was read well.
        EXPECT_TRUE(p.state.rule_table.empty());
        EXPECT_TRUE(p.state.symbol_table.empty());
    }
}

TEST(Grammar, RefusedBecauseTheDecoderWouldHangOrCrash)
{
    // A rule is left recursive if it can come back to itself before a character is consumed. In
    // "a**" the ids are root 0, a 1, root_2 for the first star and root_3 for the second. root_2
    // may match nothing, so root_3 reaches itself at once and is the one named. For "[]*" the
    // repeated item is empty, with the same effect.
    struct Case {
        const char *text, *message;
    } cases[] = {
        // References to rules that are never defined.
        {"a ::= b", "undefined rule identifier 'b'"},
        {"a ::= \"x\" | c\nc ::= d \"y\"", "undefined rule identifier 'd'"},
        // Left recursion, direct, indirect and through nullable prefixes.
        {"a ::= a \"x\"", "left recursion in rule 'a'"},
        {"x ::= []*", "left recursion in rule 'x_1'"},
        {"x ::= \"\"*", "left recursion in rule 'x_1'"},
        {"root ::= a**\na ::= \"x\"", "left recursion in rule 'root_3'"},
        {"a ::= b \"x\"\nb ::= \"y\" | a", "left recursion in rule 'a'"},
        {"a ::= [x]? a \"y\" | \"z\"", "left recursion in rule 'a'"},
        {"a ::= e e a | \"z\"\ne ::= \"\" | \"q\"", "left recursion in rule 'a'"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.err, std::string("parse: error parsing grammar: ") + c.message + "\n") << c.text;
        EXPECT_TRUE(p.state.rule_table.empty()) << c.text;
    }
    // Recursion after a character is fine, and so are nullable rules used later.
    for (const char *ok : {"a ::= \"x\" a | \"y\"", "a ::= b \"x\"\nb ::= [y]*", "a ::= (\"q\" a)? \"e\""}) {
        // In the first and third grammar a character comes before "a" is entered again. In the
        // second, "b" may be empty but never leads back to "a".
        Parsed p = parse(ok);
        EXPECT_EQ(p.err, "") << ok;
        EXPECT_FALSE(p.state.rule_table.empty()) << ok;
    }
    // Deep nesting is refused instead of running the stack out.
    std::string deep = "r ::= " + std::string(100000, '(');
    Parsed p = parse(deep);
    // Only the start of the message is compared, so the depth at which the parser gives up is left
    // open.
    EXPECT_EQ(p.err.rfind("parse: error parsing grammar: grouping nested too deeply at ", 0), 0u);
}

TEST(Grammar, PrintingErrors)
{
    // A referenced rule that is empty stops the printing after the rules before it.
    parse_state s;
    // The state is built by hand, with symbol ids that match the rule positions, to put an empty
    // rule between two good ones.
    s.symbol_table = {{"a", 0}, {"b", 1}, {"c", 2}};
    s.rule_table = {{{WHISPER_GRETYPE_RULE_REF, 1}, {WHISPER_GRETYPE_END, 0}},
                    {},
                    {{WHISPER_GRETYPE_CHAR, 'x'}, {WHISPER_GRETYPE_END, 0}}};
    Printed p = print(s);
    // Rule "a" is printed in full, since a reference needs only the name of "b". Printing stops at
    // "b" itself, so "c" doesn't appear.
    EXPECT_EQ(p.out, "a ::= b \n");
    EXPECT_EQ(p.err, "\nprint_grammar: error printing grammar: malformed rule, does not end with WHISPER_GRETYPE_END: 1\n");
    // The empty rule keeps its place in the list as a null pointer, so the ids of later rules
    // still match their positions.
    EXPECT_EQ(s.c_rules()[1], nullptr);

    // The numbers that end the messages are the rule id and, where there are two, the element
    // index. An ALT ends the current item, so the CHAR_ALT behind it has no character to extend
    // and is reported at 0,1.
    struct Case {
        std::vector<E> rule;
        const char *message;
    } cases[] = {
        {{{WHISPER_GRETYPE_CHAR, 'x'}}, "malformed rule, does not end with WHISPER_GRETYPE_END: 0"},
        {{{WHISPER_GRETYPE_END, 0}, {WHISPER_GRETYPE_END, 0}}, "unexpected end of rule: 0,0"},
        {{{WHISPER_GRETYPE_CHAR_RNG_UPPER, 'x'}, {WHISPER_GRETYPE_END, 0}},
         "WHISPER_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0"},
        {{{WHISPER_GRETYPE_ALT, 0}, {WHISPER_GRETYPE_CHAR_ALT, 'x'}, {WHISPER_GRETYPE_END, 0}},
         "WHISPER_GRETYPE_CHAR_ALT without preceding char: 0,1"},
    };
    for (const auto &c : cases) {
        parse_state t;
        t.symbol_table = {{"r", 0}};
        t.rule_table = {c.rule};
        EXPECT_EQ(print(t).err, std::string("\nprint_grammar: error printing grammar: ") + c.message + "\n");
    }
    // An id without a name.
    parse_state u;
    // The rule has id 0 but the symbol table is empty, so the name lookup throws. The words
    // "map::at" are the exception text of libstdc++; another standard library may word it
    // differently.
    u.rule_table = {{{WHISPER_GRETYPE_END, 0}}};
    EXPECT_EQ(print(u).err, "\nprint_grammar: error printing grammar: map::at\n");
}
