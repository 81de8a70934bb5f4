// Stand-in records for formatters whose source file is not in the tree yet
// (see avtextformat.h). Each is compiled only while its formatter's file is
// absent; the stand-in refuses to open. Delete this file once all formatter
// files exist.
#include "clikit/textformat/avtextformat.h"

namespace {

[[maybe_unused]] int formatter_unavailable(AVTextContext *tctx)
{
    av_log(tctx, AV_LOG_ERROR, "The output format '%s' is not available in this build\n",
           tctx->formatter->name);
    return AVERROR(ENOSYS);
}

constexpr AVTextFormatter pending(const char *name, int flags)
{
    return AVTextFormatter{
        .priv_class = nullptr,
        .priv_size = 0,
        .name = name,
        .init = formatter_unavailable,
        .uninit = nullptr,
        .section_header = nullptr,
        .section_footer = nullptr,
        .put_integer = nullptr,
        .put_string = nullptr,
        .flags = flags,
    };
}

} // namespace

#if !__has_include("tf_default.cpp")
const AVTextFormatter avtextformatter_default = pending("default", AVTEXT_FORMATTER_OPTIONAL_FIELDS);
#endif
#if !__has_include("tf_compact.cpp")
const AVTextFormatter avtextformatter_compact = pending("compact", AVTEXT_FORMATTER_OPTIONAL_FIELDS);
#endif
#if !__has_include("tf_csv.cpp") && !__has_include("tf_compact.cpp")
// Either of two files removes this record. With only tf_compact.cpp present, neither compact nor
// csv is defined here, so that file then has to define both.
const AVTextFormatter avtextformatter_csv = pending("csv", AVTEXT_FORMATTER_OPTIONAL_FIELDS);
#endif
#if !__has_include("tf_flat.cpp")
const AVTextFormatter avtextformatter_flat =
    pending("flat", AVTEXT_FORMATTER_OPTIONAL_FIELDS | AVTEXT_FORMATTER_MIXED_ARRAYS);
#endif
#if !__has_include("tf_ini.cpp")
const AVTextFormatter avtextformatter_ini =
    pending("ini", AVTEXT_FORMATTER_OPTIONAL_FIELDS | AVTEXT_FORMATTER_MIXED_ARRAYS);
#endif
#if !__has_include("tf_json.cpp")
const AVTextFormatter avtextformatter_json = pending("json", AVTEXT_FORMATTER_MIXED_ARRAYS);
#endif
#if !__has_include("tf_xml.cpp")
const AVTextFormatter avtextformatter_xml = pending("xml", AVTEXT_FORMATTER_MIXED_ARRAYS);
#endif
#if !__has_include("tf_mermaid.cpp")
// One guard covers both records, so tf_mermaid.cpp must define both names.
const AVTextFormatter avtextformatter_mermaid = pending("mermaid", AVTEXT_FORMATTER_DIAGRAM);
const AVTextFormatter avtextformatter_mermaidhtml = pending("mermaidhtml", AVTEXT_FORMATTER_DIAGRAM);
#endif
