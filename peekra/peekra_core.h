// peekra: the records the prober's parts share and the functions one part
// calls in another. Declarations are grouped by the file that defines them.
// peekra runs on one thread; only the captured log records are touched by
// decoder threads (through the log callback), under their one mutex.
#pragma once

#include "clikit/cmdutils.h"
#include "clikit/media_libs.h"
#include "clikit/textformat/avtextformat.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

// ---------------------------------------------------------------------------
// peekra_sections.cpp: the section table, the selection and the print switches
// ---------------------------------------------------------------------------

// Ids of the prober's section table (the id is the row's index).
enum PeekraSectionId : int {
    SECTION_ID_CHAPTER = 0,
    SECTION_ID_CHAPTER_TAGS,
    SECTION_ID_CHAPTERS,
    SECTION_ID_ERROR,
    SECTION_ID_FORMAT,
    SECTION_ID_FORMAT_TAGS,
    SECTION_ID_FRAME,
    SECTION_ID_FRAMES,
    SECTION_ID_FRAME_TAGS,
    SECTION_ID_FRAME_SIDE_DATA_LIST,
    SECTION_ID_FRAME_SIDE_DATA,  // 10
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST,
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT,
    SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST,
    SECTION_ID_FRAME_SIDE_DATA_PIECE,
    SECTION_ID_FRAME_LOG,
    SECTION_ID_FRAME_LOGS,
    SECTION_ID_LIBRARY_VERSION,
    SECTION_ID_LIBRARY_VERSIONS,  // 20
    SECTION_ID_PACKET,
    SECTION_ID_PACKET_TAGS,
    SECTION_ID_PACKETS,
    SECTION_ID_PACKETS_AND_FRAMES,
    SECTION_ID_PACKET_SIDE_DATA_LIST,
    SECTION_ID_PACKET_SIDE_DATA,
    SECTION_ID_PIXEL_FORMAT,
    SECTION_ID_PIXEL_FORMAT_FLAGS,
    SECTION_ID_PIXEL_FORMAT_COMPONENT,
    SECTION_ID_PIXEL_FORMAT_COMPONENTS,  // 30
    SECTION_ID_PIXEL_FORMATS,
    SECTION_ID_PROGRAM_STREAM_DISPOSITION,
    SECTION_ID_PROGRAM_STREAM_TAGS,
    SECTION_ID_PROGRAM,
    SECTION_ID_PROGRAM_STREAMS,
    SECTION_ID_PROGRAM_STREAM,
    SECTION_ID_PROGRAM_TAGS,
    SECTION_ID_PROGRAM_VERSION,
    SECTION_ID_PROGRAMS,
    SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,  // 40
    SECTION_ID_STREAM_GROUP_STREAM_TAGS,
    SECTION_ID_STREAM_GROUP,
    SECTION_ID_STREAM_GROUP_COMPONENTS,
    SECTION_ID_STREAM_GROUP_COMPONENT,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENTS,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENT,
    SECTION_ID_STREAM_GROUP_PIECES,
    SECTION_ID_STREAM_GROUP_PIECE,
    SECTION_ID_STREAM_GROUP_SUBPIECES,
    SECTION_ID_STREAM_GROUP_SUBPIECE,  // 50
    SECTION_ID_STREAM_GROUP_BLOCKS,
    SECTION_ID_STREAM_GROUP_BLOCK,
    SECTION_ID_STREAM_GROUP_STREAMS,
    SECTION_ID_STREAM_GROUP_STREAM,
    SECTION_ID_STREAM_GROUP_DISPOSITION,
    SECTION_ID_STREAM_GROUP_TAGS,
    SECTION_ID_STREAM_GROUPS,
    SECTION_ID_ROOT,
    SECTION_ID_STREAM,
    SECTION_ID_STREAM_DISPOSITION,  // 60
    SECTION_ID_STREAMS,
    SECTION_ID_STREAM_TAGS,
    SECTION_ID_STREAM_SIDE_DATA_LIST,
    SECTION_ID_STREAM_SIDE_DATA,
    SECTION_ID_SUBTITLE,
    PEEKRA_NB_SECTIONS,  // 66
};

extern const AVTextSection peekra_sections[PEEKRA_NB_SECTIONS];

// Which entries of one section are printed; one per row, program lifetime.
struct SectionSelection {
    int32_t all_entries;       // nonzero: every entry of the section
    AVDictionary *entry_keys;  // else these entry names (values empty), or null
    int32_t entries_listed;    // entries were named for it ("format=" names none)
};
static_assert(std::is_standard_layout_v<SectionSelection>);

extern SectionSelection section_selection[PEEKRA_NB_SECTIONS];

// Groups of sections that are written at all; computed once after parsing.
struct PrintSwitches {
    int chapters, error, format, frames, packets, programs, stream_groups, streams;
    int program_version, library_versions, pixel_formats;
    int pixel_format_flags, pixel_format_components;
    int stream_disposition, stream_group_disposition, stream_group_components;
    int chapter_tags, format_tags, frame_tags, packet_tags, program_tags, stream_group_tags,
        stream_tags;
};
extern PrintSwitches print_switches;

void mark_section_subtree(int id);
void mark_section_entries(int id, int show_all, const AVDictionary *entries);
int section_has_selected_descendant(int id);
void compute_print_switches();
// Frees the 66 entry dictionaries and clears the selection.
void free_section_selection();

// The key filter handed to the text context.
int key_is_shown(AVTextContext *tctx, const char *key);

int parse_show_entries(void *optctx, const char *opt, const char *arg);
int set_show_optional_fields(void *optctx, const char *opt, const char *arg);
int set_pretty(void *optctx, const char *opt, const char *arg);
int print_sections_tree(void *optctx, const char *opt, const char *arg);

// Section option handlers (-show_format and its siblings).
int opt_show_format(void *, const char *, const char *);
int opt_show_streams(void *, const char *, const char *);
int opt_show_stream_groups(void *, const char *, const char *);
int opt_show_programs(void *, const char *, const char *);
int opt_show_chapters(void *, const char *, const char *);
int opt_show_packets(void *, const char *, const char *);
int opt_show_frames(void *, const char *, const char *);
int opt_show_error(void *, const char *, const char *);
int opt_show_program_version(void *, const char *, const char *);
int opt_show_library_versions(void *, const char *, const char *);
int opt_show_versions(void *, const char *, const char *);
int opt_show_pixel_formats(void *, const char *, const char *);

// ---------------------------------------------------------------------------
// peekra_opt.cpp: program-wide settings, the option table and its handlers
// ---------------------------------------------------------------------------

// One item of -read_intervals.
struct ProbeInterval {
    int32_t id;     // 0-based position in the list
    int64_t start;  // microseconds
    int64_t end;    // microseconds, or a packet count with end_is_count
    int32_t start_set, end_set;
    int32_t start_relative, end_relative;
    int32_t end_is_count;
};
static_assert(std::is_standard_layout_v<ProbeInterval>);

// Media-type slots of the forced decoder names.
enum : int { DECODER_SLOT_AUDIO, DECODER_SLOT_DATA, DECODER_SLOT_SUBTITLE, DECODER_SLOT_VIDEO,
             DECODER_NB_SLOTS };

// Settings written while the command line is parsed, read afterwards.
// Strings are heap copies (av_strdup), freed by free_peekra_settings.
struct PeekraSettings {
    char *input_filename;
    char *output_filename;
    char *print_filename;
    const AVInputFormat *iformat;
    char *decoder_names[DECODER_NB_SLOTS];
    char *output_format;
    char *stream_specifier;
    char *data_dump_format;
    int32_t show_data;
    char *data_hash;
    int32_t show_log;
    int32_t count_frames, count_packets;
    int32_t show_private_data;
    int32_t show_optional_fields;
    int32_t unit, prefix, byte_binary_prefix, sexagesimal;
    int32_t analyze_frames;
    int32_t bitexact;
    int32_t find_stream_info;
    ProbeInterval *intervals;
    int32_t nb_intervals;
};
static_assert(std::is_standard_layout_v<PeekraSettings>);

extern PeekraSettings peekra_settings;
extern const OptionEntry peekra_options[];

// Puts every setting back to its start value (freeing the strings).
void free_peekra_settings();
int accept_input_argument(void *optctx, const char *arg);

// ---------------------------------------------------------------------------
// peekra_probe.cpp: intervals, log capture, opening, reading, packets,
// programs, chapters and format
// ---------------------------------------------------------------------------

struct ProbeStream {
    AVStream *st;             // not owned
    AVCodecContext *dec_ctx;  // owned; null when no decoder was opened
};

// One open input. streams and the five tallies always have nb_streams cells.
struct ProbeInput {
    AVFormatContext *fmt_ctx;
    ProbeStream *streams;
    int nb_streams;
    uint64_t *nb_frames_read;
    uint64_t *nb_packets_read;
    int *selected;
    int *closed_captions;
    int *film_grain;
    int read_error;  // the first read error other than end of file, or 0
};

// One library log line captured for -show_log.
struct CapturedLogRecord {
    char *log_context_name;
    int32_t level;
    char *message;
    int32_t category;
    char *log_parent_name;
    int32_t parent_category;
};

// Captured records; touched only under log_records_mutex.
extern std::mutex log_records_mutex;
extern CapturedLogRecord *log_records;
extern int nb_log_records;
void clear_log_records_locked();

// Reading switches, set when the input is opened.
struct ReadSwitches {
    int read_frames, read_packets, analyze_frames;
};
extern ReadSwitches read_switches;

int parse_interval_list(void *optctx, const char *opt, const char *arg);
void log_probe_interval(const ProbeInterval *interval, int log_level);
void capture_log_callback(void *ctx, int level, const char *fmt, va_list vl);
void log_open_error(const char *filename, int err);

// Grows the stream records and the tallies to the format context's stream
// count; new cells are zero (not selected, no decoder).
int grow_probe_streams(ProbeInput *ifile);

// Opens, reads and prints one input (driver step of the probe); the result
// is 0 or the first error. With custom_pb the input is read through that I/O
// context (the caller's, not closed here).
int probe_file(AVTextContext *tctx, const char *filename, const char *print_filename,
               AVIOContext *custom_pb = nullptr);

// Small put helpers of the record writers: a printf-formatted string, an
// optional "N/A", a media type name ("unknown" optional when it has none),
// and a timestamp with its time in the given time base.
void put_fmt(AVTextContext *tctx, const char *key, int flags, const char *fmt, ...)
    av_printf_format(4, 5);
void put_na(AVTextContext *tctx, const char *key);
void put_media_type(AVTextContext *tctx, const char *key, enum AVMediaType type);
void put_ts_and_time(AVTextContext *tctx, const char *ts_key, const char *time_key, int64_t ts,
                     const AVRational *time_base, int is_duration);

// Names of the spherical projection and the picture type for values read
// with vd::enum_value (colour names: vd::color_space_name and the like in
// media_libs.h): "unknown" and '?' for a value the enum does not have, as
// the library calls answer.
const char *spherical_projection_name(int v);
char picture_type_char(int v);

// Hands what the report holds so far to standard output when a reader can
// follow it (a terminal, pipe or socket); at the end of each record.
void flush_report_output();

// A tags section: each pair validated, stopping at the first refused one,
// whose error is the result.
int write_tags(AVTextContext *tctx, const AVDictionary *tags, int section_id);

void write_packet(AVTextContext *tctx, AVFormatContext *fmt_ctx, const AVPacket *pkt, int packet_idx);

// ---------------------------------------------------------------------------
// peekra_streams.cpp: stream and stream-group writers
// ---------------------------------------------------------------------------

enum : int { STREAM_FORM_LIST = 0, STREAM_FORM_PROGRAM = 1, STREAM_FORM_GROUP = 2 };

int write_stream(AVTextContext *tctx, ProbeInput *ifile, int stream_idx, int form);
int write_stream_group(AVTextContext *tctx, ProbeInput *ifile, AVStreamGroup *stg);
void write_pixel_format(AVTextContext *tctx, enum AVPixelFormat pix_fmt);

// ---------------------------------------------------------------------------
// peekra_frames.cpp: frame, subtitle and side-data writers
// ---------------------------------------------------------------------------

void write_frame(AVTextContext *tctx, AVFrame *frame, ProbeInput *ifile, AVStream *st);
void write_subtitle(AVTextContext *tctx, const AVSubtitle *sub, AVStream *st);
// Opens section_id with the entry as its data and prints it; the caller closes it.
void write_packet_side_data(AVTextContext *tctx, const AVCodecParameters *par,
                            const AVPacketSideData *sd, int section_id);
// Opens and closes one frame side-data section (st may be null).
void write_frame_side_data(AVTextContext *tctx, const AVFrameSideData *sd, const AVStream *st);
struct AVMasteringDisplayMetadata;
struct AVDynamicHDRPlus;
void write_mastering_display(AVTextContext *tctx, const AVMasteringDisplayMetadata *m);
void write_hdr10_plus(AVTextContext *tctx, const AVDynamicHDRPlus *m);
void write_display_matrix(AVTextContext *tctx, const int32_t *matrix);
