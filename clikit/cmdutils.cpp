// Option tables: lookup, storing values, the group splitter, the flat parser
// and the routing of unknown names to the libraries' option classes.
#define VD_SOURCE_PATH "clikit/cmdutils"
#include "clikit/cmdutils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

// Turns a command line into stored option values, either directly or in two stages. The direct
// route, parse_flat_cmdline, stores each option as it is read. The staged route first has
// split_cmdline_groups sort arguments into a global group and one group per file, then
// apply_group_options stores a group's values through the same store_option_value. Names found in
// no table go through route_avoption into these four dictionaries, which hold library options
// until close_file_group hands them to the next file and empties them. Options therefore belong to
// the file that follows them, and free_split_cmdline releases whatever remains.
AVDictionary *lib_codec_opts = nullptr;
AVDictionary *lib_format_opts = nullptr;
AVDictionary *lib_scale_opts = nullptr;
AVDictionary *lib_resample_opts = nullptr;

// Stands in for a table row when a name is unknown, so parse_one_option can send library options
// through the same argument check and store_option_value call as ordinary rows. OPTF_TAKES_ARG
// means an unknown option must be followed by a value.
const OptionEntry avoption_passthrough_entry = {
    .name = "AVOption passthrough",
    .type = OPT_TYPE_FUNC,
    .flags = OPTF_TAKES_ARG,
    .u = {.func_arg = route_avoption},
};

// A flags value of 0 turns off the kind check in apply_group_options, so the global group accepts
// any row pushed into it.
const OptionGroupKind global_group_kind = {"global", nullptr, 0};

namespace {

const char *or_empty(const char *s) { return s ? s : ""; }

// Text starts with "no" (the negated form of a boolean option).
bool has_no_prefix(const char *s) { return s[0] == 'n' && s[1] == 'o'; }

// Option found in a library class: accepted only when it has flags.
const AVOption *class_accepts(const AVClass **cls, const char *name, int search_flags)
{
    // The pointer to the class pointer acts as a fake object: the option search only reads the
    // AVClass pointer at its start, so no codec, muxer or scaler context has to exist. Callers
    // must include AV_OPT_SEARCH_FAKE_OBJ in the flags.
    const AVOption *o = av_opt_find(cls, name, nullptr, 0, search_flags);
    return (o && o->flags) ? o : nullptr;
}

// Flag values with a leading sign modify what was set before, so they are appended to the existing
// entry: "+a" followed by "+b" is kept as "+a+b". Any other value replaces the earlier one.
int dict_flags_for(const AVOption *o, const char *value)
{
    return (o->type == AV_OPT_TYPE_FLAGS && value && (value[0] == '+' || value[0] == '-'))
               ? AV_DICT_APPEND
               : 0;
}

// Base of text that is a plain integer: an optional sign, then decimal
// digits (10) or "0x" and hex digits (16); 0 for any other text.
int plain_integer_base(const char *s)
{
    if (*s == '+' || *s == '-')
        s++;
    int base = 10;
    // Only the 0x prefix changes the base. A leading zero does not mean octal, so "010" reads as
    // ten.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s)
        return 0;
    for (; *s; s++) {
        bool digit = (*s >= '0' && *s <= '9') ||
                     (base == 16 && ((*s >= 'a' && *s <= 'f') || (*s >= 'A' && *s <= 'F')));
        if (!digit)
            return 0;
    }
    return base;
}

// Integer value of an option: the number test, the range test and the
// whole-number test. Plain integer text is read exactly (a double would lose
// precision beyond 2^53); other forms (suffixes, exponents, fractions) go
// through av_strtod.
int parse_integer_value(const char *opt, const char *text, int64_t min, int64_t max,
                        double min_shown, double max_shown, int64_t *out)
{
    // The whole text must be consumed by av_strtod before either path is tried, so trailing junk
    // such as "12abc" is refused here and strtoll below needs no end pointer.
    char *tail = nullptr;
    double d = av_strtod(text, &tail);
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Expected number for %s but found: %s\n", opt, text);
        return AVERROR(EINVAL);
    }
    // Take "9007199254740993", which is 2^53 + 1: as a double it would become ...992, but strtoll
    // keeps the last digit. "10k" has base 0 here and continues below with d = 10000.
    if (int base = plain_integer_base(text)) {
        // strtoll reports overflow only through errno and never resets it, so a stale ERANGE from
        // an earlier call would otherwise reject a good number.
        errno = 0;
        long long v = std::strtoll(text, nullptr, base);
        if (errno != ERANGE && v >= min && v <= max) {
            *out = v;
            return 0;
        }
        // Refused with the message its value as a number earns: outside the
        // shown bounds, or inside them (2^63, or a value the double rounds
        // onto a bound) but no int64.
        if (d >= min_shown && d <= max_shown)
            av_log(nullptr, AV_LOG_FATAL, "Expected int64 for %s but found %s\n", opt, text);
        else
            av_log(nullptr, AV_LOG_FATAL, "The value for %s was %s which is not within %f - %f\n",
                   opt, text, min_shown, max_shown);
        return AVERROR(EINVAL);
    }
    // Written as a negated "inside" test so that NaN, for which every comparison is false, is
    // refused too.
    if (!(d >= min_shown && d <= max_shown)) {
        av_log(nullptr, AV_LOG_FATAL, "The value for %s was %s which is not within %f - %f\n",
               opt, text, min_shown, max_shown);
        return AVERROR(EINVAL);
    }
    // 2^63 passes the shown bound but is no int64.
    if (d >= 9223372036854775808.0 || std::trunc(d) != d || d < static_cast<double>(min) ||
        d > static_cast<double>(max)) {
        av_log(nullptr, AV_LOG_FATAL, "Expected int64 for %s but found %s\n", opt, text);
        return AVERROR(EINVAL);
    }
    *out = static_cast<int64_t>(d);
    return 0;
}

// Shares the number test with the integer parser but applies no range or whole-number test. The
// output is untouched on failure.
int parse_float_value(const char *opt, const char *text, double *out)
{
    char *tail = nullptr;
    double d = av_strtod(text, &tail);
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Expected number for %s but found: %s\n", opt, text);
        return AVERROR(EINVAL);
    }
    *out = d;
    return 0;
}

// The type tells whether the union holds an owned pointer. Only string values do; the other kinds
// are plain numbers, and treating one as a pointer would free a garbage address.
void free_spec_value(SpecValue *sv, OptionValueType type)
{
    av_freep(&sv->specifier);
    stream_spec_clear(&sv->stream_spec);
    if (type == OPT_TYPE_STRING)
        av_freep(&sv->u.str);
}

// Group being filled while splitting: a new option occurrence.
int push_parsed_option(SplitCmdline *split, const OptionEntry *entry, const char *key,
                       const char *value)
{
    // The row's flag decides the destination: per-file options wait in cur_group for the next file
    // argument, and the rest go to the global group wherever they appear on the command line.
    ParsedGroup *g = (entry->flags & OPTF_PER_FILE) ? &split->cur_group : &split->global_group;
    // The array grows through a local count, and nb_opts is updated only after success, so a
    // failed allocation leaves the group consistent. The same pattern is used wherever this code
    // grows an array.
    int count = g->nb_opts;
    int ret = grow_zeroed_array(reinterpret_cast<void **>(&g->opts), sizeof(*g->opts), &count,
                                count + 1);
    if (ret < 0)
        return ret;
    g->nb_opts = count;
    ParsedOption &o = g->opts[count - 1];
    // Key and value are borrowed pointers, not copies, so the argument strings must outlive the
    // group. Entries stay in command-line order, which lets a later occurrence override an earlier
    // one when the group is applied.
    o.entry = entry;
    o.key = key;
    o.val = value;
    return 0;
}

// Ends the group being collected with its closing argument.
int close_file_group(SplitCmdline *split, int kind_index, const char *arg)
{
    ParsedGroupList *list = &split->group_lists[kind_index];
    int count = list->nb_groups;
    int ret = grow_zeroed_array(reinterpret_cast<void **>(&list->groups), sizeof(*list->groups),
                                &count, count + 1);
    // On failure nothing has moved yet: cur_group and the pending dictionaries still own their
    // contents, and free_split_cmdline can release them.
    if (ret < 0)
        return ret;
    list->nb_groups = count;
    ParsedGroup &g = list->groups[count - 1];
    // The struct copy moves ownership of the opts array into the list. Clearing cur_group at the
    // end is what prevents both groups from freeing the same array.
    g = split->cur_group;
    g.kind = list->kind;
    g.arg = arg;
    g.codec_opts = lib_codec_opts;
    g.format_opts = lib_format_opts;
    g.scale_opts = lib_scale_opts;
    g.resample_opts = lib_resample_opts;
    // The dictionaries now belong to the closed group. Without these resets the next file would
    // inherit this file's library options, and both groups would free the same dictionaries.
    lib_codec_opts = nullptr;
    lib_format_opts = nullptr;
    lib_scale_opts = nullptr;
    lib_resample_opts = nullptr;
    split->cur_group = ParsedGroup{};
    return 0;
}

// Frees the array and dictionaries the group owns, but not its arg or the option strings, which
// are borrowed. Pointers and count are reset, so a second call finds nothing to free.
void free_group(ParsedGroup *g)
{
    av_freep(&g->opts);
    g->nb_opts = 0;
    av_dict_free(&g->codec_opts);
    av_dict_free(&g->format_opts);
    av_dict_free(&g->scale_opts);
    av_dict_free(&g->resample_opts);
}

} // namespace

// Never returns null: when nothing matches, the result is the terminating row, recognised by its
// null name. A leading '/' (value is to be read from a file) is ignored, and the name may be
// followed by a specifier, so "b:v" finds the row "b" while "bf" does not.
const OptionEntry *find_option_entry(const OptionEntry *entries, const char *name)
{
    if (*name == '/')
        name++;
    const OptionEntry *po = entries;
    for (; po->name; po++) {
        size_t len = std::strlen(po->name);
        if (!std::strncmp(name, po->name, len) && (name[len] == '\0' || name[len] == ':'))
            break;
    }
    return po;
}

// Booleans get their value from the spelling, "1" or "0", and never consume the next argument.
// Function rows say so by flag; all other types need a value.
bool option_takes_arg(const OptionEntry *entry)
{
    if (entry->type == OPT_TYPE_FUNC)
        return (entry->flags & OPTF_TAKES_ARG) != 0;
    return entry->type != OPT_TYPE_BOOLEAN;
}

int grow_zeroed_array(void **array, int elem_size, int *count, int new_count)
{
    VD_ASSERT(elem_size > 0);
    // Rejecting sizes near INT_MAX keeps the byte count within int range. With 24-byte elements,
    // for example, a count of 89478485 or more is refused.
    if (new_count >= INT_MAX / elem_size) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        return AVERROR(ERANGE);
    }
    if (*count < new_count) {
        auto *tmp = static_cast<uint8_t *>(av_realloc_array(*array, new_count, elem_size));
        // A failed reallocation leaves the old block valid, and neither the caller's pointer nor
        // its count has been changed.
        if (!tmp)
            return AVERROR(ENOMEM);
        // Only the added tail is cleared. Callers depend on this: new elements start with null
        // pointers and can be freed or assigned without further setup.
        std::memset(tmp + static_cast<size_t>(*count) * elem_size, 0,
                    static_cast<size_t>(new_count - *count) * elem_size);
        *array = tmp;
        *count = new_count;
    }
    return 0;
}

// The array stores pointers to separately allocated elements, so an element's address stays valid
// when the array is later reallocated. The returned element is zeroed and owned by the array.
void *append_new_element(void ***array, size_t elem_size, int *count)
{
    void *elem = av_mallocz(elem_size);
    if (!elem)
        return nullptr;
    // The nofree variant keeps the existing array on failure, so only the new element has to be
    // released.
    if (av_dynarray_add_nofree(array, count, elem) < 0) {
        av_free(elem);
        return nullptr;
    }
    return elem;
}

// Depends on list->type, which store_option_value records after each successful store, to know
// whether the values are strings that must be freed.
void free_spec_value_list(SpecValueList *list)
{
    for (int i = 0; i < list->nb_opt; i++)
        free_spec_value(&list->opt[i], list->type);
    av_freep(&list->opt);
    list->nb_opt = 0;
}

// Checks run in a fixed order, syntax, range, then whole number, and the first failure picks the
// message. The output is written only on success. The int64 upper bound is strict because 2^63 is
// an exact double but one more than the largest int64, whereas INT_MAX is itself exact as a double
// and can be included.
int parse_ranged_number(const char *context, const char *text, OptionValueType type, double min,
                        double max, double *out)
{
    char *tail = nullptr;
    double d = av_strtod(text, &tail);
    const char *error = nullptr;
    if (*tail)
        error = "Expected number for %s but found: %s\n";
    else if (d < min || d > max)
        error = "The value for %s was %s which is not within %f - %f\n";
    else if (type == OPT_TYPE_INTEGER64 &&
             !(d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d))
        error = "Expected int64 for %s but found %s\n";
    else if (type == OPT_TYPE_INTEGER &&
             !(d >= INT_MIN && d <= INT_MAX && std::trunc(d) == d))
        error = "Expected int for %s but found %s\n";
    else {
        *out = d;
        return 0;
    }
    // One call serves all messages: those without the range part simply ignore the trailing min
    // and max arguments.
    av_log(nullptr, AV_LOG_FATAL, error, context, text, min, max);
    return AVERROR(EINVAL);
}

// Stores one value at the place the row describes: a global variable, an offset into the context,
// a new element of a per-specifier list, or a call to the row's function. Returns a negative code
// on failure and also AVERROR_EXIT after a successful row flagged OPTF_EXIT, so callers stop in
// both cases.
int store_option_value(void *optctx, const OptionEntry *po, const char *opt, const char *arg,
                       const OptionEntry *entries)
{
    // Handler rows hold a function in the target, not a destination.
    void *dst = nullptr;
    if (po->flags & OPTF_CTX_OFFSET) {
        // A row addressed by offset needs the context it is an offset into.
        VD_ASSERT(optctx);
        dst = static_cast<uint8_t *>(optctx) + po->u.off;
    } else if (po->type != OPT_TYPE_FUNC) {
        dst = po->u.dst_ptr;
    }

    char *arg_owned = nullptr;  // text read from a file, freed unless a string row takes it
    // With "/name" the argument is a file path, and the file's contents become the value.
    if (*opt == '/') {
        opt++;
        if (po->type == OPT_TYPE_BOOLEAN ||
            (po->type == OPT_TYPE_FUNC && !(po->flags & OPTF_TAKES_ARG))) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Requested to load an argument from file for an option '%s' which does not "
                   "take an argument\n",
                   po->name);
            return AVERROR(EINVAL);
        }
        arg_owned = arg ? read_whole_file(arg) : nullptr;
        if (!arg_owned) {
            av_log(nullptr, AV_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n",
                   opt, or_empty(arg));
            return AVERROR(EINVAL);
        }
        arg = arg_owned;
    }

    // A function row may receive a null argument, since some take none. The parsers for the other
    // types read the text and cannot.
    if (po->type != OPT_TYPE_FUNC && !arg) {
        av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
        return AVERROR(EINVAL);
    }

    SpecValueList *sol = nullptr;
    SpecValue *sv = nullptr;
    int ret = 0;
    // Per-specifier rows do not overwrite. Each occurrence adds an element, so "-c:v x -c:a y"
    // leaves two values, each with its own specifier.
    if (po->flags & OPTF_PER_SPEC) {
        sol = static_cast<SpecValueList *>(dst);
        int count = sol->nb_opt;
        ret = grow_zeroed_array(reinterpret_cast<void **>(&sol->opt), sizeof(*sol->opt), &count,
                                count + 1);
        if (ret < 0) {
            av_free(arg_owned);
            return ret;
        }
        sol->nb_opt = count;
        sv = &sol->opt[count - 1];
        // Everything after the first colon is the specifier, so "c:v:0" gives "v:0".
        const char *colon = std::strchr(opt, ':');
        sv->specifier = av_strdup(colon ? colon + 1 : "");
        if (!sv->specifier)
            ret = AVERROR(ENOMEM);
        else if (po->flags & OPTF_STREAM_SPEC)
            ret = stream_spec_parse(&sv->stream_spec, sv->specifier, 0, nullptr);
        // From here the typed cases below write into the new element's union instead of the list
        // struct, without having to know the difference.
        dst = &sv->u;
    }

    if (ret >= 0) {
        switch (po->type) {
        case OPT_TYPE_FUNC:
            VD_ASSERT(po->type == OPT_TYPE_FUNC && po->u.func_arg);
            ret = po->u.func_arg(optctx, opt, arg);
            // Asking "init_hw_device" for "list" may return a negative code without being an error
            // to the user, so it is passed on without a message.
            if (ret < 0 && !(!std::strcmp(opt, "init_hw_device") && arg && !std::strcmp(arg, "list")))
                av_log(nullptr, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n",
                       or_empty(arg), opt, vd::err_text(ret).c_str());
            break;
        case OPT_TYPE_BOOLEAN:
        // Both kinds are stored as int32_t, so the destination of a boolean row must be a 32-bit
        // integer, not a C++ bool.
        case OPT_TYPE_INTEGER: {
            int64_t v = 0;
            ret = parse_integer_value(opt, arg, INT32_MIN, INT32_MAX, -2147483648.0, 2147483647.0,
                                      &v);
            if (ret >= 0)
                *static_cast<int32_t *>(dst) = static_cast<int32_t>(v);
            break;
        }
        case OPT_TYPE_INTEGER64: {
            int64_t v = 0;
            // The exact integer limits decide what is accepted, while the double bounds serve the
            // messages. The upper one is 2^63, because INT64_MAX has no exact double form.
            ret = parse_integer_value(opt, arg, INT64_MIN, INT64_MAX, -9223372036854775808.0,
                                      9223372036854775808.0, &v);
            if (ret >= 0)
                *static_cast<int64_t *>(dst) = v;
            break;
        }
        case OPT_TYPE_FLOAT32: {
            double d = 0;
            ret = parse_float_value(opt, arg, &d);
            if (ret >= 0)
                *static_cast<float *>(dst) = static_cast<float>(d);
            break;
        }
        case OPT_TYPE_FLOAT64: {
            double d = 0;
            ret = parse_float_value(opt, arg, &d);
            if (ret >= 0)
                *static_cast<double *>(dst) = d;
            break;
        }
        case OPT_TYPE_STRING: {
            // Text loaded from a file is already an owned allocation and is handed over directly;
            // command-line text is borrowed and has to be copied.
            char *s = arg_owned ? arg_owned : av_strdup(arg);
            if (!s) {
                ret = AVERROR(ENOMEM);
                break;
            }
            arg_owned = nullptr;  // taken over
            char **slot = static_cast<char **>(dst);
            // Releases the previous value when an option is repeated. The destination must
            // therefore start as null or hold memory from the av_malloc family, never a string
            // literal.
            av_freep(slot);
            *slot = s;
            break;
        }
        case OPT_TYPE_DURATION: {
            int64_t us = 0;
            // The final 1 selects duration syntax, with the result in microseconds: "1:30" becomes
            // 90000000.
            ret = av_parse_time(&us, arg, 1);
            if (ret < 0)
                av_log(nullptr, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", opt, arg);
            else
                *static_cast<int64_t *>(dst) = us;
            break;
        }
        default:
            VD_ASSERT(!"unknown option type");
        }
    }
    // Also frees file text that was passed to a function row, so a handler that wants to keep its
    // argument must copy it.
    av_free(arg_owned);

    if (ret < 0) {
        // Freed as an integer on purpose: a failed store never leaves a string in the union, so
        // only the specifier parts need releasing. Lowering the count lets the next occurrence
        // reuse this position.
        if (sv) {
            // Drop the half-made value so the list holds only complete ones.
            free_spec_value(sv, OPT_TYPE_INTEGER);
            *sv = SpecValue{};
            sol->nb_opt--;
        }
        return ret;
    }

    // The list records its type (which its owner needs to free the values)
    // also for an informational row.
    if (sol) {
        // The recorded type describes the stored representation, not the row: booleans sit in the
        // list as 32-bit integers and durations as 64-bit ones.
        switch (po->type) {
        case OPT_TYPE_BOOLEAN:
        case OPT_TYPE_INTEGER: sol->type = OPT_TYPE_INTEGER; break;
        case OPT_TYPE_DURATION: sol->type = OPT_TYPE_INTEGER64; break;
        default: sol->type = po->type; break;
        }
        sol->opt_canon = po;
        // An alias row records the row it stands for, so code reading the list can treat both
        // spellings as one option. If the canonical name is not in the table, the row itself
        // remains.
        if ((po->flags & OPTF_CANON_NAME) && po->alias.canon && entries) {
            const OptionEntry *canon = find_option_entry(entries, po->alias.canon);
            if (canon->name)
                sol->opt_canon = canon;
        }
    }
    if (po->flags & OPTF_EXIT)
        return AVERROR_EXIT;
    return ret;
}

// Returns how many following arguments were used, 0 or 1, or a negative code. The value passed in
// is only a candidate: booleans replace it with "1", or with "0" when written as "nofoo".
int parse_one_option(void *optctx, const char *opt, const char *arg, const OptionEntry *entries)
{
    const OptionEntry *po = find_option_entry(entries, opt);
    // The full name is tried first, so an option whose real name begins with "no" is not mistaken
    // for a negation.
    if (!po->name && has_no_prefix(opt)) {
        po = find_option_entry(entries, opt + 2);
        if (po->name && po->type == OPT_TYPE_BOOLEAN)
            arg = "0";
    } else if (po->type == OPT_TYPE_BOOLEAN) {
        arg = "1";
    }
    if (!po->name)
        po = &avoption_passthrough_entry;

    bool takes = option_takes_arg(po);
    if (takes && !arg) {
        av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
        return AVERROR(EINVAL);
    }
    int ret = store_option_value(optctx, po, opt, arg, entries);
    if (ret < 0)
        return ret;
    return takes ? 1 : 0;
}

// Handles options immediately, in order, with no grouping. Arguments that are not options,
// including a lone "-", go to the hook, or are skipped when there is none. The first negative
// result ends parsing and is returned.
int parse_flat_cmdline(void *optctx, int argc, char **argv, const OptionEntry *entries,
                       PositionalArgHandler hook)
{
    build_utf8_argv(&argc, &argv);
    bool handle_options = true;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (handle_options && a[0] == '-' && a[1]) {
            // Here "--" ends option handling for the whole rest of the line, unlike in
            // split_cmdline_groups, where it covers just the next argument.
            if (a[1] == '-' && !a[2]) {
                handle_options = false;
                continue;
            }
            int ret = parse_one_option(optctx, a + 1, i + 1 < argc ? argv[i + 1] : nullptr, entries);
            if (ret < 0)
                return ret;
            // Steps over the value when the option used one, so it is not read again as an option
            // or positional argument.
            i += ret;
        } else if (hook) {
            int ret = hook(optctx, a);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Offers an option to the codec and format classes, and only if neither takes it to the scaler and
// then the resampler. Values are stored under the full name, specifier included.
// AVERROR_OPTION_NOT_FOUND means no class knows the name, which the splitter treats differently
// from other errors.
int route_avoption(void *, const char *opt, const char *arg)
{
    // Besides being routed like any other option, these names raise the log level at once.
    if (!std::strcmp(opt, "debug") || !std::strcmp(opt, "fdebug"))
        av_log_set_level(AV_LOG_DEBUG);

    char stripped[128];
    // The codec lookup needs the bare name: "b:v" is searched as "b". Names longer than 127
    // characters are cut to fit the buffer.
    size_t n = std::strcspn(opt, ":");
    if (n > sizeof(stripped) - 1)
        n = sizeof(stripped) - 1;
    std::memcpy(stripped, opt, n);
    stripped[n] = '\0';

    const AVClass *cc = avcodec_get_class();
    const AVClass *fc = avformat_get_class();
    const AVOption *o = nullptr;
    bool consumed = false;
    int ret;

    o = class_accepts(&cc, stripped, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    // A leading media letter is also accepted on codec options: "ab" is looked up as "b" when "ab"
    // itself is unknown.
    if (!o && (opt[0] == 'a' || opt[0] == 's' || opt[0] == 'v'))
        o = class_accepts(&cc, opt + 1, AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
        if ((ret = av_dict_set(&lib_codec_opts, opt, arg, dict_flags_for(o, arg))) < 0)
            return ret;
        consumed = true;
    }
    // This lookup runs even when a codec option matched, because some names exist in both classes;
    // the value is then stored in both dictionaries.
    if ((o = class_accepts(&fc, opt, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))) {
        if ((ret = av_dict_set(&lib_format_opts, opt, arg, dict_flags_for(o, arg))) < 0)
            return ret;
        if (consumed)
            av_log(nullptr, AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", opt);
        consumed = true;
    }
    if (consumed)
        return 0;

    const AVClass *sc = sws_get_class();
    if ((o = class_accepts(&sc, opt, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))) {
        static const char *const refused[] = {"srcw", "srch", "dstw", "dsth", "src_format",
                                              "dst_format"};
        // These scaler options are refused with a pointer to the options that set size and pixel
        // format instead.
        for (const char *r : refused) {
            if (!std::strcmp(opt, r)) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Directly using swscale dimensions/format options is not supported, please "
                       "use the -s or -pix_fmt options\n");
                return AVERROR(EINVAL);
            }
        }
        if ((ret = av_dict_set(&lib_scale_opts, opt, arg, dict_flags_for(o, arg))) < 0)
            return ret;
        return 0;
    }

    const AVClass *rc = swr_get_class();
    if ((o = class_accepts(&rc, opt, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))) {
        if ((ret = av_dict_set(&lib_resample_opts, opt, arg, dict_flags_for(o, arg))) < 0)
            return ret;
        return 0;
    }
    return AVERROR_OPTION_NOT_FOUND;
}

void free_lib_opts()
{
    av_dict_free(&lib_codec_opts);
    av_dict_free(&lib_format_opts);
    av_dict_free(&lib_scale_opts);
    av_dict_free(&lib_resample_opts);
}

// Finds an option before any real parsing and stores nothing. Returns its index, or 0 when absent,
// which is unambiguous because index 0 is the program name.
int argv_find_option(int argc, char **argv, const OptionEntry *entries, const char *name)
{
    for (int i = 1; i < argc; i++) {
        const char *cur = argv[i];
        if (*cur != '-')
            continue;
        cur++;
        const OptionEntry *po = find_option_entry(entries, cur);
        if (!po->name && has_no_prefix(cur))
            po = find_option_entry(entries, cur + 2);
        if ((po->name && !std::strcmp(po->name, name)) || (!po->name && !std::strcmp(cur, name)))
            return i;
        // Skips the value so that one beginning with '-' is not taken for an option. Unknown names
        // are assumed to have a value, as library options do.
        if (!po->name || option_takes_arg(po))
            i++;
    }
    return 0;
}

// Sorts the arguments without applying table options. The struct is overwritten at the start, so
// it must not own anything yet. On an error what was collected so far stays in it, and
// free_split_cmdline releases it. For each option the tests run in a fixed order, and the first
// match wins: separators, table rows, library options, negated booleans.
int split_cmdline_groups(SplitCmdline *split, int argc, char **argv, const OptionEntry *entries,
                         const OptionGroupKind *kinds, int nb_kinds)
{
    VD_ASSERT(nb_kinds > 0);
    build_utf8_argv(&argc, &argv);

    *split = SplitCmdline{};
    split->group_lists =
        static_cast<ParsedGroupList *>(av_calloc(nb_kinds, sizeof(*split->group_lists)));
    if (!split->group_lists)
        return AVERROR(ENOMEM);
    split->nb_group_lists = nb_kinds;
    for (int i = 0; i < nb_kinds; i++)
        split->group_lists[i].kind = &kinds[i];
    split->global_group.kind = &global_group_kind;
    split->global_group.arg = "";

    av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");
    bool force_file = false;
    int ret;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", a);

        if (!force_file && !std::strcmp(a, "--")) {
            force_file = true;
            continue;
        }
        // A lone "-" counts as a file name. After "--" the next argument does too, even if it
        // starts with '-', and the following reset makes option handling resume after it. Plain
        // files always belong to kind 0.
        if (force_file || a[0] != '-' || !a[1]) {
            force_file = false;
            if ((ret = close_file_group(split, 0, a)) < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", kinds[0].name);
            continue;
        }
        const char *key = a + 1;
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;

        // a. group separators
        int kind_index = -1;
        // Separators must match exactly, with no specifier. The argument after one closes the
        // group, so in "-x 1 -i in", with "i" as a separator, x belongs to "in".
        for (int k = 0; k < nb_kinds; k++) {
            if (kinds[k].sep && !std::strcmp(kinds[k].sep, key)) {
                kind_index = k;
                break;
            }
        }
        if (kind_index >= 0) {
            if (!next) {
                av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", key);
                return AVERROR(EINVAL);
            }
            i++;
            if ((ret = close_file_group(split, kind_index, next)) < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n",
                   kinds[kind_index].name, next);
            continue;
        }

        // b. table rows
        const OptionEntry *po = find_option_entry(entries, key);
        if (po->name) {
            const char *value;
            // Exit rows take a value if one follows but do not require it, so they also work as
            // the last argument.
            if (po->flags & OPTF_EXIT) {
                value = next;
                if (next)
                    i++;
            } else if (option_takes_arg(po)) {
                if (!next) {
                    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", key);
                    return AVERROR(EINVAL);
                }
                value = next;
                i++;
            } else {
                value = "1";
            }
            if ((ret = push_parsed_option(split, po, key, value)) < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n",
                   po->name, or_empty(po->help), or_empty(value));
            continue;
        }

        // c. library options
        if (next) {
            ret = route_avoption(nullptr, key, next);
            if (ret >= 0) {
                i++;
                av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n",
                       key, next);
                continue;
            }
            // A class recognised the option but refused the value or failed to store it. Only "not
            // found" may fall through to the negated form.
            if (ret != AVERROR_OPTION_NOT_FOUND) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", key,
                       next);
                return AVERROR(EINVAL);
            }
        }

        // d. negated booleans
        if (has_no_prefix(key)) {
            po = find_option_entry(entries, key + 2);
            if (po->name && po->type == OPT_TYPE_BOOLEAN) {
                // The entry keeps the key as typed, "nofoo", for messages; the pushed "0" carries
                // the negation.
                if ((ret = push_parsed_option(split, po, key, "0")) < 0)
                    return ret;
                av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n",
                       po->name, or_empty(po->help));
                continue;
            }
        }

        // e. nothing knows it
        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'.\n", key);
        return AVERROR_OPTION_NOT_FOUND;
    }

    // Options after the last file have no group to join. That is reported but is not an error.
    if (split->cur_group.nb_opts || av_dict_count(lib_codec_opts) || av_dict_count(lib_format_opts))
        av_log(nullptr, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
    av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

int apply_group_options(void *optctx, ParsedGroup *g, const OptionEntry *entries)
{
    const char *kind_name = g->kind ? g->kind->name : "";
    int kind_flags = g->kind ? g->kind->flags : 0;
    av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", kind_name, or_empty(g->arg));
    for (int i = 0; i < g->nb_opts; i++) {
        const ParsedOption &o = g->opts[i];
        // An option must share at least one flag with the group's kind, which catches an input
        // option placed before an output file.
        if (kind_flags && !(o.entry->flags & kind_flags)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input "
                   "option to an output file or vice versa. Move this option before the file it "
                   "belongs to.\n",
                   o.key, or_empty(o.entry->help), kind_name, or_empty(g->arg));
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o.key,
               or_empty(o.entry->help), or_empty(o.val));
        // Values are stored in command-line order and the first negative result stops the loop, so
        // options applied before it remain set.
        int ret = store_option_value(optctx, o.entry, o.key, o.val, entries);
        if (ret < 0)
            return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

void free_split_cmdline(SplitCmdline *split)
{
    for (int i = 0; i < split->nb_group_lists; i++) {
        ParsedGroupList *l = &split->group_lists[i];
        for (int j = 0; j < l->nb_groups; j++)
            free_group(&l->groups[j]);
        av_freep(&l->groups);
        l->nb_groups = 0;
    }
    av_freep(&split->group_lists);
    split->nb_group_lists = 0;
    // Covers options that no file argument closed, whether trailing or left by a split that
    // stopped early.
    free_group(&split->cur_group);
    free_group(&split->global_group);
    // Library options not yet attached to a group live in the global dictionaries, outside the
    // struct, and would otherwise leak into the next command line parsed.
    free_lib_opts();
}
