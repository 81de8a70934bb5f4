// vidra: output stream groups (-stream_group). Each value describes one
// group of the output file: its type, its streams ("st"), the streams of
// earlier groups ("stg"), group options, and type-specific tokens (IAMF
// layers, demixing and recon-gain parameters; submixes with their elements
// and layouts), or copies a group of an input file ("map"). Every IAMF
// parameter is set through the library's named options.
#include "clikit/media_owners.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"

extern "C" {
#include <libavutil/iamf.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace {

// The named group types ("type" of a description).
struct GroupTypeCtx {
    // AVOptions finds an object's AVClass through its first field, so this pointer has to stay the
    // first member.
    const AVClass *av_class;
    int64_t type;
};
// offsetof is only guaranteed for standard-layout types, and the option table below depends on it.
static_assert(std::is_standard_layout_v<GroupTypeCtx>);
// The constants share the unit "type" with the option, which lets av_opt_eval_int64 turn a name
// such as iamf_audio_element into its enum value. A plain number works too, and mapped groups rely
// on that. The nameless entry ends the table.
const AVOption group_type_options[] = {
    {"type", "Set group type", offsetof(GroupTypeCtx, type), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, double(INT32_MAX), 0, "type"},
    {"iamf_audio_element", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT}, 0, 0,
     0, "type"},
    {"iamf_mix_presentation", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION},
     0, 0, 0, "type"},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass group_type_class = vd::make_av_class("StreamGroupType", group_type_options);

bool is_blank(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
const char *skip_blanks(const char *s)
{
    while (*s && is_blank(*s))
        s++;
    return s;
}

// Splits on sep (empty pieces kept).
std::vector<std::string> split(const std::string &s, char sep)
{
    // An empty s gives one empty piece and "a,,b" gives "a", "" and "b". The parsers skip blank
    // pieces, so the leading separator that map_input_group writes does no harm.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return out;
        start = p + 1;
    }
}

// The options of obj that differ from their defaults, children included,
// as "k=v:k=v"; appended to out. 0 or a negative code (logged).
int serialize_into(void *logctx, void *obj, std::string &out)
{
    // The library allocates buf, hence the av_free below. The text is appended without a
    // separator, so the caller has to write the ",", "|" or ":" in front of it. On failure out is
    // unchanged.
    char *buf = nullptr;
    const int ret = av_opt_serialize(obj, 0, AV_OPT_SERIALIZE_SKIP_DEFAULTS | AV_OPT_SERIALIZE_SEARCH_CHILDREN, &buf,
                                     '=', ':');
    if (ret < 0) {
        av_log(logctx, AV_LOG_ERROR, "Failed to serialize group\n");
        return ret;
    }
    out += buf ? buf : "";
    av_free(buf);
    return 0;
}

// A parameter definition and its subblocks: "k=v...[:subblock...]".
int serialize_param(void *logctx, AVIAMFParamDefinition *param, std::string &out)
{
    // Definition and subblock pairs end up in one flat list: "a=1" from the definition and "b=2"
    // from a subblock make "a=1:b=2". parse_audio_element undoes this by offering the pairs to the
    // definition first and the rest to its subblock.
    std::string s;
    int ret = serialize_into(logctx, param, s);
    if (ret < 0)
        return ret;
    for (unsigned j = 0; j < param->nb_subblocks; j++) {
        std::string sub;
        if ((ret = serialize_into(logctx, av_iamf_param_definition_get_subblock(param, j), sub)) < 0)
            return ret;
        if (!sub.empty())
            s += (s.empty() ? "" : ":") + sub;
    }
    out += s;
    return 0;
}

// Parses a "map=" value into the group options and the type-specific
// tokens that rebuild the input group.
int map_input_group(OutputFile *of, AVDictionary **group_opts, std::string &tokens, const char *map)
{
    // "1=2" names group 2 of input 1, and "1" alone names its group 0. The full pair reads
    // "map=1=2": the dictionary parser splits at the first "=", so the second stays in the value.
    const char *eq = strchr(map, '=');
    const std::string file_text = eq ? std::string(map, eq - map) : std::string(map);
    char *end = nullptr;
    const long file_index = strtol(file_text.c_str(), &end, 0);
    // strtol gives 0 for an empty text with *end at the terminator, so emptiness needs its own
    // test: "=1" is refused instead of meaning file 0.
    if (file_text.empty() || *end || file_index < 0 || file_index >= nb_input_files) {
        av_log(of, AV_LOG_ERROR, "Invalid input file index: %d.\n", int(file_index));
        return AVERROR(EINVAL);
    }
    const AVFormatContext *ic = input_files[file_index]->ctx;
    long group_index = 0;
    if (eq) {
        const char *g = eq + 1;
        group_index = strtol(g, &end, 0);
        if (!*g || *end || group_index < 0 || group_index >= long(ic->nb_stream_groups)) {
            av_log(of, AV_LOG_ERROR, "Invalid input stream group index: %d.\n", int(group_index));
            return AVERROR(EINVAL);
        }
    } else if (ic->nb_stream_groups == 0) {
        av_log(of, AV_LOG_ERROR, "Invalid input stream group index: %d.\n", 0);
        return AVERROR(EINVAL);
    }
    AVStreamGroup *istg = ic->stream_groups[group_index];

    std::string opts;
    int ret = serialize_into(of, istg, opts);
    if (ret < 0)
        return ret;
    // Flags 0 lets a value from the input replace one written beside map= under the same key.
    // Options the input leaves at their defaults are not serialized, so for those the written
    // value stays.
    ret = av_dict_parse_string(group_opts, opts.c_str(), "=", ":", 0);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing mapped group specification %s\n", opts.c_str());
        return ret;
    }
    // Stored as a number, which add_group resolves the same way as a type name.
    if ((ret = av_dict_set_int(group_opts, "type", istg->type, 0)) < 0)
        return ret;

    AVFormatContext *oc = of->fc;
    switch (istg->type) {
    case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: {
        AVIAMFAudioElement *ae = istg->params.iamf_audio_element;
        // The tokens use the syntax of a written description, so mapped and described groups share
        // one parser. Demixing and recon gain produce no token when the input has none.
        if (ae->demixing_info) {
            tokens += ",demixing=";
            if ((ret = serialize_param(of, ae->demixing_info, tokens)) < 0)
                return ret;
        }
        if (ae->recon_gain_info) {
            tokens += ",recon_gain=";
            if ((ret = serialize_param(of, ae->recon_gain_info, tokens)) < 0)
                return ret;
        }
        for (unsigned i = 0; i < ae->nb_layers; i++) {
            tokens += ",layer=";
            if ((ret = serialize_into(of, ae->layers[i], tokens)) < 0)
                return ret;
        }
        break;
    }
    case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION: {
        AVIAMFMixPresentation *mix = istg->params.iamf_mix_presentation;
        for (unsigned i = 0; i < mix->nb_submixes; i++) {
            AVIAMFSubmix *sub = mix->submixes[i];
            // The mix configurations of an output submix and its elements
            // have no subblocks, so the input's subblocks are not copied: their
            // options would reach nothing.
            tokens += ",submix=";
            // An empty result is fine: "submix=|element=..." still opens a submix, and the blank
            // first part is skipped on reading.
            if ((ret = serialize_into(of, sub, tokens)) < 0)
                return ret;
            for (unsigned j = 0; j < sub->nb_elements; j++) {
                AVIAMFSubmixElement *el = sub->elements[j];
                std::string e;
                if ((ret = serialize_into(of, el, e)) < 0)
                    return ret;
                // An element refers to its audio element by id, but the token needs a group index,
                // so the id is looked up among the output groups. The audio element must therefore
                // be added, with the same id, before the mix that uses it. The new group does not
                // exist yet: with two groups in oc, found is 0 or 1.
                long long found = -1;
                for (unsigned k = 0; k < oc->nb_stream_groups; k++)
                    if (oc->stream_groups[k]->id == int64_t(el->audio_element_id)) {
                        found = k;
                        break;
                    }
                if (found < 0) {
                    av_log(of, AV_LOG_ERROR, "Invalid or missing stream group index insubmix element");
                    return AVERROR(EINVAL);
                }
                tokens += "|element=" + e + (e.empty() ? "" : ":") + "stg=" + std::to_string(found);
            }
            for (unsigned j = 0; j < sub->nb_layouts; j++) {
                tokens += "|layout=";
                if ((ret = serialize_into(of, sub->layouts[j], tokens)) < 0)
                    return ret;
            }
        }
        break;
    }
    default:
        av_log(of, AV_LOG_ERROR, "Unsupported mapped group type %d.\n", int(istg->type));
        break;
    }
    return 0;
}

// Sets the pairs on obj; a key left over is reported with msg. 0 or a code.
int set_all(void *logctx, void *obj, AVDictionary **d, int search_flags, const char *unknown_msg)
{
    // av_opt_set_dict2 removes the pairs it could set and leaves unknown keys in *d, so a
    // remaining entry means a bad key. unknown_msg must hold exactly one %s for that key.
    int ret = av_opt_set_dict2(obj, d, search_flags);
    if (ret < 0)
        return ret;
    if (const AVDictionaryEntry *e = av_dict_iterate(*d, nullptr)) {
        av_log(logctx, AV_LOG_FATAL, unknown_msg, e->key);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Reads the tokens of one audio element group, such as
// "demixing=...,recon_gain=...,layer=...,layer=...". Output layers follow the order of their
// tokens, and at least one is required.
int parse_audio_element(OutputFile *of, AVStreamGroup *stg, const std::string &tokens)
{
    AVIAMFAudioElement *ae = stg->params.iamf_audio_element;
    // Both definitions are created with one subblock each, whether or not a token fills them in.
    // The group owns them from here on, so the error returns free nothing.
    ae->demixing_info = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
    ae->recon_gain_info = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
    if (!ae->demixing_info || !ae->recon_gain_info)
        return AVERROR(ENOMEM);

    for (const std::string &raw : split(tokens, ',')) {
        const char *token = skip_blanks(raw.c_str());
        if (!*token)
            continue;
        void *obj = nullptr, *sub = nullptr;
        const char *p = nullptr;
        if (av_strstart(token, "layer=", &p)) {
            AVIAMFLayer *layer = av_iamf_audio_element_add_layer(ae);
            if (!layer) {
                av_log(of, AV_LOG_ERROR, "Error adding layer to stream group %d\n", stg->index);
                return AVERROR(ENOMEM);
            }
            obj = layer;
        } else if (av_strstart(token, "demixing=", &p)) {
            obj = ae->demixing_info;
            sub = av_iamf_param_definition_get_subblock(ae->demixing_info, 0);
        } else if (av_strstart(token, "recon_gain=", &p)) {
            obj = ae->recon_gain_info;
            sub = av_iamf_param_definition_get_subblock(ae->recon_gain_info, 0);
        } else {
            // With no target object the pairs stay in d, and the leftover check below rejects the
            // token.
            p = token;  // parsed, applies to nothing
        }
        vd::ScopedDict d;
        int ret = av_dict_parse_string(&d.d, p, "=", ":", 0);
        if (ret < 0) {
            av_log(of, AV_LOG_ERROR, "Error parsing audio element specification %s\n", token);
            return ret;
        }
        // The order matters: keys the definition knows leave d first, then the subblock gets the
        // rest. For "a=1:b=2", where only the subblock knows b, a is set here and b in the next
        // step. What survives both is an unknown key.
        if (obj && (ret = av_opt_set_dict(obj, &d.d)) < 0)
            return ret;
        if (sub && (ret = av_opt_set_dict(sub, &d.d)) < 0)
            return ret;
        if (const AVDictionaryEntry *e = av_dict_iterate(d.d, nullptr)) {
            av_log(of, AV_LOG_FATAL, "Unknown layer key %s.\n", e->key);
            return AVERROR(EINVAL);
        }
    }
    if (!ae->nb_layers) {
        av_log(of, AV_LOG_ERROR, "No layer in audio element specification\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

// Splits on two levels: "," separates submixes and "|" the parts of one, as in
// "submix=k=v|element=stg=0|layout=k=v". A part without the element= or layout= prefix holds
// options of the submix itself. A submix needs at least one element.
int parse_mix_presentation(OutputFile *of, AVStreamGroup *stg, const std::string &tokens)
{
    AVFormatContext *oc = of->fc;
    AVIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
    for (const std::string &raw : split(tokens, ',')) {
        const char *token = skip_blanks(raw.c_str());
        if (!*token)
            continue;
        const char *p = nullptr;
        if (!av_strstart(token, "submix=", &p)) {
            av_log(of, AV_LOG_ERROR, "No submix in mix presentation specification \"%s\"\n", token);
            return AVERROR(EINVAL);
        }
        AVIAMFSubmix *submix = av_iamf_mix_presentation_add_submix(mix);
        if (!submix) {
            av_log(of, AV_LOG_ERROR, "Error adding submix to stream group %d\n", stg->index);
            return AVERROR(ENOMEM);
        }
        // Has to exist before the parts are read, because the options of the submix are set with a
        // search through child objects, and keys of the mix configuration find their target there.
        submix->output_mix_config = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
        if (!submix->output_mix_config)
            return AVERROR(ENOMEM);

        for (const std::string &rawsub : split(p, '|')) {
            const char *subtoken = skip_blanks(rawsub.c_str());
            if (!*subtoken)
                continue;
            const char *q = nullptr;
            vd::ScopedDict d;
            int ret;
            if (av_strstart(subtoken, "element=", &q)) {
                if ((ret = av_dict_parse_string(&d.d, q, "=", ":", 0)) < 0) {
                    av_log(of, AV_LOG_ERROR, "Error parsing submix specification \"%s\"\n", q);
                    return ret;
                }
                const AVDictionaryEntry *e = av_dict_get(d.d, "stg", nullptr, 0);
                long long idx = -1;
                // stg is mandatory and must name an audio element group. The group being filled is
                // already the last one in oc, hence the - 1: with three groups only 0 and 1
                // qualify.
                if (!e || !parse_int_strict(e->value, &idx) || idx < 0 ||
                    idx >= (long long)oc->nb_stream_groups - 1 ||
                    oc->stream_groups[idx]->type != AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT) {
                    av_log(of, AV_LOG_ERROR,
                           "Invalid or missing stream group index in submix element specification \"%s\"\n", q);
                    return AVERROR(EINVAL);
                }
                AVIAMFSubmixElement *el = av_iamf_submix_add_element(submix);
                if (!el) {
                    av_log(of, AV_LOG_ERROR, "Error adding element to submix\n");
                    return AVERROR(ENOMEM);
                }
                el->audio_element_id = unsigned(oc->stream_groups[idx]->id);
                // Allocated before set_all so that its child search can reach the mix options.
                el->element_mix_config =
                    av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
                if (!el->element_mix_config)
                    return AVERROR(ENOMEM);
                // stg is not an option of the element, and set_all would report it as unknown.
                // Removing it frees the entry behind e, so e must not be used after this.
                av_dict_set(&d.d, "stg", nullptr, 0);
                if ((ret = set_all(of, el, &d.d, AV_OPT_SEARCH_CHILDREN, "Unknown submix key %s.\n")) < 0)
                    return ret;
            } else if (av_strstart(subtoken, "layout=", &q)) {
                AVIAMFSubmixLayout *layout = av_iamf_submix_add_layout(submix);
                if (!layout) {
                    av_log(of, AV_LOG_ERROR, "Error adding layout to submix\n");
                    return AVERROR(ENOMEM);
                }
                if ((ret = av_dict_parse_string(&d.d, q, "=", ":", 0)) < 0) {
                    av_log(of, AV_LOG_ERROR, "Error parsing submix specification \"%s\"\n", q);
                    return ret;
                }
                if ((ret = set_all(of, layout, &d.d, 0, "Unknown submix key %s.\n")) < 0)
                    return ret;
            } else {
                if ((ret = av_dict_parse_string(&d.d, subtoken, "=", ":", 0)) < 0) {
                    av_log(of, AV_LOG_ERROR, "Error parsing submix specification \"%s\"\n", subtoken);
                    return ret;
                }
                if ((ret = set_all(of, submix, &d.d, AV_OPT_SEARCH_CHILDREN, "Unknown submix key %s.\n")) < 0)
                    return ret;
            }
        }
        if (!submix->nb_elements) {
            av_log(of, AV_LOG_ERROR, "No audio elements in submix specification \"%s\"\n", p);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

int add_stream(OutputFile *of, AVStreamGroup *stg, AVStream *st)
{
    // The library refuses a stream that is already in the group, so a repeated st=, or an stg=
    // whose group shares a stream, ends in an error.
    const int ret = avformat_stream_group_add_stream(stg, st);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Error adding stream %d to stream group %d: %s\n", st->index, stg->index,
               vd::err_text(ret).c_str());
        return ret;
    }
    return 0;
}

// Builds one group in a fixed order: split off the description, expand a map, resolve the type,
// create the group, attach streams, then parse the tokens. The output context owns the new group,
// so later failures return without freeing it.
int add_group(OutputFile *of, const char *value)
{
    AVFormatContext *oc = of->fc;
    // Null counts as empty, and an empty description adds no group and is no error.
    const std::string copy = value ? value : "";
    const size_t comma = copy.find(',');
    const std::string desc = copy.substr(0, comma);
    if (desc.empty())
        return 0;
    std::string tokens = comma == std::string::npos ? std::string() : skip_blanks(copy.c_str() + comma + 1);

    vd::ScopedDict dict, group_opts;
    // AV_DICT_MULTIKEY keeps repeated st and stg keys; without it the last would replace the
    // others.
    int ret = av_dict_parse_string(&dict.d, desc.c_str(), "=", ":", AV_DICT_MULTIKEY);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing group specification %s\n", desc.c_str());
        return ret;
    }
    // group_opts gains mapped options and loses what the library consumes, while dict keeps the
    // written st and stg entries for the loops below. It also keeps e->value valid while
    // map_input_group changes group_opts.
    if ((ret = av_dict_copy(&group_opts.d, dict.d, AV_DICT_MULTIKEY)) < 0)
        return ret;

    if (const AVDictionaryEntry *e = av_dict_get(dict.d, "map", nullptr, 0)) {
        if (!tokens.empty()) {
            av_log(of, AV_LOG_ERROR, "Unexpected extra parameters when mapping a stream group\n");
            return AVERROR(EINVAL);
        }
        if ((ret = map_input_group(of, &group_opts.d, tokens, e->value)) < 0)
            return ret;
    }

    const AVDictionaryEntry *te = av_dict_get(group_opts.d, "type", nullptr, 0);
    if (!te) {
        av_log(of, AV_LOG_ERROR, "No type specified for Stream Group in \"%s\"\n", desc.c_str());
        return AVERROR(EINVAL);
    }
    // Only a carrier for the option table: the evaluated number goes to type and tctx stays
    // unchanged.
    GroupTypeCtx tctx{&group_type_class, 0};
    int64_t type = 0;
    const AVOption *topt = av_opt_find(&tctx, "type", nullptr, 0, 0);
    ret = topt ? av_opt_eval_int64(&tctx, topt, te->value, &type) : AVERROR_BUG;
    if (ret < 0 || type <= 0) {
        av_log(of, AV_LOG_ERROR, "Invalid group type \"%s\"\n", te->value);
        return AVERROR(EINVAL);
    }

    // Recognized options are taken out of group_opts, and the rest is judged at the end. te points
    // into that dictionary, so it must not be used after this call.
    AVStreamGroup *stg = avformat_stream_group_create(oc, AVStreamGroupParamsType(type), &group_opts.d);
    if (!stg)
        return AVERROR(ENOMEM);

    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(dict.d, "st", e, 0))) {
        long long idx = -1;
        if (!parse_int_strict(e->value, &idx) || idx < 0 || idx >= (long long)oc->nb_streams) {
            av_log(of, AV_LOG_ERROR, "Invalid stream index %lld\n", idx);
            return AVERROR(EINVAL);
        }
        if ((ret = add_stream(of, stg, oc->streams[idx])) < 0)
            return ret;
    }
    // e is null again after the first loop, so this search starts from the beginning. Keys match
    // as a whole, so "st" above did not pick up "stg".
    while ((e = av_dict_get(dict.d, "stg", e, 0))) {
        long long idx = -1;
        // The new group already counts in nb_stream_groups and may not name itself.
        if (!parse_int_strict(e->value, &idx) || idx < 0 || idx >= (long long)oc->nb_stream_groups - 1) {
            av_log(of, AV_LOG_ERROR, "Invalid stream group index %lld\n", idx);
            return AVERROR(EINVAL);
        }
        const AVStreamGroup *src = oc->stream_groups[idx];
        for (unsigned i = 0; i < src->nb_streams; i++)
            if ((ret = add_stream(of, stg, src->streams[i])) < 0)
                return ret;
    }

    switch (stg->type) {
    case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        ret = parse_audio_element(of, stg, tokens);
        break;
    case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        ret = parse_mix_presentation(of, stg, tokens);
        break;
    default:
        av_log(of, AV_LOG_FATAL, "Unknown group type %d.\n", int(stg->type));
        ret = AVERROR(EINVAL);
        break;
    }
    if (ret < 0)
        return ret;

    // map and type have served their purpose, and st and stg were read from dict. Any other key
    // still here was taken neither by the library nor by this function.
    av_dict_set(&group_opts.d, "map", nullptr, 0);
    av_dict_set(&group_opts.d, "type", nullptr, 0);
    e = nullptr;
    while ((e = av_dict_iterate(group_opts.d, e))) {
        if (strcmp(e->key, "st") && strcmp(e->key, "stg")) {
            av_log(of, AV_LOG_FATAL, "Unknown group key %s.\n", e->key);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

} // namespace

int of_add_groups(OutputFile *of, const FileOptionContext *o)
{
    // The stored order matters, because stg= and mix elements can point only to groups created
    // earlier. Groups made before a failure remain in the context.
    for (int i = 0; i < o->stream_group.nb_opt; i++) {
        const int ret = add_group(of, o->stream_group.opt[i].u.str);
        if (ret < 0)
            return ret;
    }
    return 0;
}
