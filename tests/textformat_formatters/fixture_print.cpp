// Prints the synthetic section tree to standard output:
//   tf_fixture_print -of FORMAT[=key=value:...] [-empty]
// Exit status 0 on success, 1 when the format is unknown or does not open.
#include <cstdio>
#include <cstring>

#include "clikit/media_libs.h"
#include "tests/textformat_formatters/fixture_tree.h"

int main(int argc, char **argv)
{
    const char *of = "default";
    bool empty = false;
    for (int i = 1; i < argc; i++) {
        // An "-of" with nothing after it fails the i + 1 < argc test, so it falls through to the
        // usage message and exit status 1.
        if (!strcmp(argv[i], "-of") && i + 1 < argc) {
            of = argv[++i];
        } else if (!strcmp(argv[i], "-empty")) {
            empty = true;
        } else {
            fprintf(stderr, "usage: %s -of FORMAT[=options] [-empty]\n", argv[0]);
            return 1;
        }
    }

    const AVTextFormatter *formatter = avtext_find_formatter(of);
    if (!formatter) {
        fprintf(stderr, "Unknown output format '%s'\n", of);
        return 1;
    }
    // Only the text after the first '=' goes to the open call: "compact=s=;:nk=1" passes
    // "s=;:nk=1", and a bare name passes null.
    const char *eq = strchr(of, '=');

    AVTextWriterContext *writer = nullptr;
    if (avtextwriter_create_stdout(&writer) < 0)
        return 1;
    AVTextOptions options{};
    options.show_optional_fields = -1;
    AVTextContext *tctx = nullptr;
    int ret = avtext_open_context(&tctx, formatter, writer, eq ? eq + 1 : nullptr, test_support::sections,
                                  test_support::SECTION_COUNT, &options, nullptr);
    if (ret >= 0) {
        // The flag goes on the open context before any printing, because strings are validated
        // while they are put.
        if (!strcmp(formatter->name, "xml"))
            tctx->utf8_check_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;
        if (empty)
            test_support::print_empty(tctx);
        else
            test_support::print_tree(tctx);
        ret = avtext_close_context(&tctx);
    }
    // The writer is owned here, so it is closed after a failed open too; ret then still holds the
    // open error.
    avtextwriter_close_context(&writer);
    fflush(stdout);
    return ret < 0 ? 1 : 0;
}
