// Test side of the text-format context: a tracing formatter, a section
// table shaped like a prober report, log capture and small owners.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clikit/textformat/avtextformat.h"
#include "tests/support/log_capture.h"

namespace test_support {

using test_support::LogCapture;

// Section ids of the fixture table.
enum : int {
    // The rows of fixture_sections stand in this same order, so each id equals its row index, and
    // S_COUNT, being last, gives the table size. A new section needs its id and its row at the
    // same position.
    S_ROOT,
    S_STREAMS,
    S_STREAM,
    S_STREAM_TAGS,
    S_SIDE_DATA_LIST,
    S_SIDE_DATA,
    S_PACKETS_AND_FRAMES,
    S_PACKET,
    S_FRAME,
    S_COUNT
};

// The data pointer of a side_data section is itself the type name, so a test passes a plain string
// as the header's data.
inline const char *side_data_type(const void *data)
{
    return static_cast<const char *>(data);  // may be null
}

constexpr AVTextSection make_section(int id, const char *name, int flags, std::initializer_list<int> children,
                                     const char *member = nullptr, const char *distinct = nullptr,
                                     const char *(*type_fn)(const void *) = nullptr)
{
    AVTextSection s{id, name, flags, {}, member, distinct, type_fn, nullptr, nullptr, nullptr, nullptr};
    int i = 0;
    for (int c : children)
        s.children[i++] = c;
    // Child ids end with -1 because the unused slots are zero, and 0 is S_ROOT, a valid id. For
    // {S_PACKET, S_FRAME} the slots hold 7, 8, -1. The list must leave one slot free for this end
    // mark.
    s.children[i] = -1;
    return s;
}

inline const AVTextSection fixture_sections[S_COUNT] = {
    make_section(S_ROOT, "root", AVTEXT_SECTION_WRAPPER, {S_STREAMS, S_PACKETS_AND_FRAMES}),
    make_section(S_STREAMS, "streams", AVTEXT_SECTION_ARRAY, {S_STREAM}, "stream"),
    make_section(S_STREAM, "stream", 0, {S_STREAM_TAGS, S_SIDE_DATA_LIST}),
    make_section(S_STREAM_TAGS, "tags", AVTEXT_SECTION_VARIABLE_KEYS, {}, "tag", "stream_tags"),
    make_section(S_SIDE_DATA_LIST, "side_data_list", AVTEXT_SECTION_ARRAY, {S_SIDE_DATA}, "side_data"),
    make_section(S_SIDE_DATA, "side_data", AVTEXT_SECTION_HAS_TYPE, {}, nullptr, nullptr, side_data_type),
    make_section(S_PACKETS_AND_FRAMES, "packets_and_frames", AVTEXT_SECTION_ARRAY | AVTEXT_SECTION_MIXED_ELEMENTS,
                 {S_PACKET, S_FRAME}),
    make_section(S_PACKET, "packet", 0, {}),
    make_section(S_FRAME, "frame", 0, {S_SIDE_DATA_LIST}),
};

// Private data of the tracing formatter.
struct TraceContext {
    // The option system reads the class through the first pointer of an object, so this field must
    // stay first.
    const AVClass *av_class;
    int fail_init;
    char *label;
    int uninit_result;
};

// Writes "name{" and "}" for sections and ",key=value" for values, with
// the comma taken from the context's item counts.
inline void trace_separator(AVTextContext *tctx, int level)
{
    // The header callback passes -1 when it runs at level 0, so the range test must come before
    // the array access.
    if (level >= 0 && tctx->item_counts[level] > 0)
        avtext_writer_w8(tctx, ',');
}

inline void trace_header(AVTextContext *tctx, const void *data)
{
    const AVTextSection *s = avtext_section_at(tctx, tctx->level);
    if (!s)
        return;
    // A section counts as an item of its parent, so its comma depends on the count one level up,
    // while a value looks at its own level.
    trace_separator(tctx, tctx->level - 1);
    avtext_writer_put_str(tctx, s->name);
    if (s->flags & AVTEXT_SECTION_HAS_TYPE)
        avtext_writer_printf(tctx, "/%s", avtext_section_type_name(s, data));
    avtext_writer_w8(tctx, '{');
}

inline void trace_footer(AVTextContext *tctx)
{
    avtext_writer_w8(tctx, '}');
}

inline void trace_integer(AVTextContext *tctx, const char *key, int64_t v)
{
    trace_separator(tctx, tctx->level);
    avtext_writer_printf(tctx, "%s=%lld", key, static_cast<long long>(v));
}

inline void trace_string(AVTextContext *tctx, const char *key, const char *v)
{
    trace_separator(tctx, tctx->level);
    // The quotes tell string values from integers in the output, and one_value() relies on them.
    // The text itself is not escaped.
    avtext_writer_printf(tctx, "%s=\"%s\"", key, v);
}

inline int trace_init(AVTextContext *tctx)
{
    auto *t = static_cast<TraceContext *>(tctx->priv);
    // Setting fail_init=1 in the arguments lets a test make the opening of a context fail on
    // demand.
    return t->fail_init ? AVERROR(EPERM) : 0;
}

inline int trace_uninit(AVTextContext *tctx)
{
    return static_cast<TraceContext *>(tctx->priv)->uninit_result;
}

// Each offset ties an option name to a TraceContext field, and the entry with a null name ends the
// table.
inline const AVOption trace_options[] = {
    {"fail_init", "fail at init", offsetof(TraceContext, fail_init), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"label", "a label", offsetof(TraceContext, label), AV_OPT_TYPE_STRING, {.str = "none"}, 0, 0, 0, nullptr},
    {"uninit_result", "close result", offsetof(TraceContext, uninit_result), AV_OPT_TYPE_INT, {.i64 = 0}, -1000,
     1000, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

inline const AVClass trace_class = vd::make_av_class("trace", trace_options);

constexpr AVTextFormatter make_trace(const char *name, int flags)
{
    // The private size has to be that of TraceContext, since the callbacks cast priv to it.
    return AVTextFormatter{&trace_class, sizeof(TraceContext), name, trace_init, trace_uninit, trace_header,
                           trace_footer, trace_integer, trace_string, flags};
}

// Without the optional-fields flag, and with it.
inline const AVTextFormatter trace_plain = make_trace("trace", 0);
inline const AVTextFormatter trace_optional = make_trace("trace_opt", AVTEXT_FORMATTER_OPTIONAL_FIELDS);


// A buffer writer with its buffer and a text context over the fixture.
struct Report {
    // The writer is given the address of this buffer, so the buffer must outlive it.
    AVBPrint buf;
    AVTextWriterContext *wctx = nullptr;
    AVTextContext *tctx = nullptr;
    // Kept rather than checked in the constructor, so that a test can also examine a failed
    // opening.
    int open_result = 0;

    explicit Report(const AVTextFormatter *f = &trace_plain, const char *args = nullptr,
                    const AVTextOptions *opts = nullptr, const char *hash = nullptr,
                    const AVTextSection *sections = fixture_sections, int nb_sections = S_COUNT)
    {
        av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
        EXPECT_EQ(avtextwriter_create_buffer(&wctx, &buf), 0);
        open_result = avtext_open_context(&tctx, f, wctx, args, sections, nb_sections, opts, hash);
    }
    ~Report()
    {
        // Teardown runs against the order of construction: the text context prints through the
        // writer, and the writer into the buffer. A failed opening may leave no text context to
        // close.
        if (tctx)
            avtext_close_context(&tctx);
        avtextwriter_close_context(&wctx);
        av_bprint_finalize(&buf, nullptr);
    }
    // A copy would close both contexts a second time, and its writer would still point at the
    // first object's buffer.
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    std::string text() const { return std::string(buf.str, buf.len); }
    void header(int id, const void *data = nullptr) { avtext_section_header(tctx, data, id); }
    void footer() { avtext_section_footer(tctx); }
};

inline AVTextOptions default_options()
{
    AVTextOptions o{};
    // Zero filling alone would leave 0 here, which is a different setting from -1.
    o.show_optional_fields = -1;
    return o;
}

} // namespace test_support
