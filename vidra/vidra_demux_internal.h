// vidra demuxer: what the files of the input side share among themselves
// (opening in vidra_demux_open.cpp, stream set-up in vidra_demux_stream.cpp,
// the thread in vidra_demux.cpp, timestamps in vidra_demux_ts.cpp). The
// pure helpers are here so that tests can call them on synthetic records.
#pragma once

#include "vidra/vidra_core.h"

#include <string>

// Log class of the input records: the demuxer category.
inline AVClass make_demux_class(const char *name, const char *(*item_name)(void *))
{
    AVClass c = vd::make_av_class(name, nullptr, item_name);
    c.category = AV_CLASS_CATEGORY_DEMUXER;
    return c;
}

// ---- vidra_demux_open.cpp ----------------------------------------------------

// input_file_open on the caller's I/O context (null: the URL's own); the
// caller keeps pb and frees it after input_file_close.
int input_file_open_io(const FileOptionContext *o, const char *filename, Scheduler *sch, AVIOContext *pb);
// The URL as log lines and dumps may show it: a password in its user
// information ("scheme://user:secret@host") replaced by "***".
std::string url_for_log(const char *url);
const char *input_file_item_name(void *obj);

// ---- vidra_demux_stream.cpp ------------------------------------------------

// Decoder of a stream: the per-stream -c name, else one with hardware
// support for hwaccel_device_type (with HWACCEL_KIND_DEVICE), else the
// default decoder of the codec id (null when none). 0 or a negative code.
int choose_input_decoder(const FileOptionContext *o, InputFile *f, AVFormatContext *s, AVStream *st,
                         int hwaccel_kind, enum AVHWDeviceType hwaccel_device_type,
                         const AVCodec **pcodec);
const char *input_stream_item_name(void *obj);
const char *input_stream_group_item_name(void *obj);
// Adds one InputStream per container stream and one InputStreamGroup per
// stream group. 0 or a negative code.
int ist_add_all(const FileOptionContext *o, InputFile *f);
// Writes the -dump_attachment files. 0 or a negative code.
int dump_attachments(const FileOptionContext *o, InputFile *f);
// A name taken from a file's "filename" tag that is safe to create in the
// current folder: letters, digits, '-', '_' and non-leading '.', no
// reserved device name in any path component. 1 or 0.
int attachment_name_is_safe(const char *name);
// -apply_cropping text: a number or expression in [0, 3] or none/all/codec/
// container. 0 with *out set, or a negative code.
int parse_apply_cropping(void *logctx, const char *text, int *out);
// -tag text: a number in any base, else up to four characters packed
// little-endian.
uint32_t parse_codec_tag(const char *text);

// Tile grid of a stream group: the xstack description and the crop of the
// assembled picture. *crop = top, bottom, left, right (all 0 when the coded
// size equals the size). AVERROR_INVALIDDATA, with nothing set, when the
// grid's numbers give a negative crop or an offset beyond the coded size.
int tile_grid_describe(int file_index, const AVStreamGroup *stg, std::string *desc,
                       int64_t crop[4]);

// ---- vidra_demux_ts.cpp ------------------------------------------------------

// Wrap correction, offsets, scale, loop offset, discontinuity handling and
// dts prediction of one demuxed packet (demuxer thread).
void ts_fixup(InputFile *f, InputStream *ist, AVPacket *pkt);
// The product of a timestamp and a scale, or AV_NOPTS_VALUE (with a warning
// on logctx) when it leaves the 64-bit range.
int64_t ts_scaled(void *logctx, int64_t ts, double scale);
// Read-rate pacing before the next packet of the file is sent: waits (in
// slices of at most 100 ms that end early on a stop) until every used
// stream is no further ahead of the wall clock than the rate allows, and
// updates the streams' lag state (demuxer thread).
void readrate_pace(InputFile *f);

// Clock of the demuxer threads, replaceable by tests (null restores the
// library's monotonic clock and sleep).
using DemuxClockFn = int64_t (*)();
using DemuxSleepFn = void (*)(int64_t us);
void demux_set_clock(DemuxClockFn now, DemuxSleepFn sleep);
int64_t demux_now();
void demux_sleep(int64_t us);

// Scratch packets of a demuxer thread.
struct DemuxThreadScratch;
// Sends a packet (null: flush the stream's bitstream filters) through the
// stream's filters to the scheduler. 0, AVERROR_EOF or an error.
int demux_send(InputFile *f, DemuxThreadScratch *ds, InputStream *ist, AVPacket *pkt, unsigned flags);
// Sends one packet to the stream's consumers. 0, AVERROR_EOF when every
// used stream of the file has finished, or an error.
int demux_send_packet(InputFile *f, InputStream *ist, AVPacket *pkt, unsigned flags, const char *what);

// The file's demuxer must read nothing more: the scheduler says so (after a
// signal, or once it stops). False for a file without a scheduler.
bool demux_stopping(const InputFile *f);
// Sleeps us microseconds in slices of at most 100 ms; returns early once the
// file's demuxer must stop.
void demux_sleep_sliced(const InputFile *f, int64_t us);

// ---- vidra_demux.cpp ---------------------------------------------------------

// The demuxer thread (task function of the file's demuxer).
int demuxer_thread(void *arg);
