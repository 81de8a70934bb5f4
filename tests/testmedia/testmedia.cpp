// testmedia: writes deterministic media fixtures for the tests, through the
// media libraries only (never through the suite's own programs).
//
//   testmedia OUT [key=value ...]      synthesise a file
//   testmedia --cat OUT IN...          join files byte by byte
//   testmedia --cut OUT IN OFF LEN     copy IN without LEN bytes at OFF
//   testmedia --zero OUT IN OFF LEN    copy IN with LEN bytes at OFF zeroed
//   testmedia --grid OUT [key=value ...]  a HEIF still image made of a grid
//                  of HEVC tiles, each one solid colour (raster order: red,
//                  green, blue, yellow, magenta, cyan, then again):
//                  tiles=CxR [2x2], tile=WxH [64x64], size=WxH output size
//                  [the tiles' extent], rotate=DEG anticlockwise quarter
//                  turns of the grid (irot) [0]
//
// Keys of the synthesising form (defaults in brackets):
//   format=NAME    muxer [guessed from OUT]
//   d=SEC          duration [2]
//   v=ENC|none     video encoder [mpeg4]; s=WxH [64x48]; r=FPS [25]; g=GOP [12];
//                  bf=N B-frames [0]; vstart=SEC first video time [0]
//   a=ENC|none     audio encoder [none]; ar=RATE [44100]; ac=N [1];
//                  astart=SEC first audio time [0]
//   sub=ENC|none   subtitle encoder (subrip, mov_text, ass, dvdsub, dvbsub) [none]:
//                  an event every 0.5 s lasting 0.8 s (so they overlap), text
//                  "line N", or a 16x8 bitmap at (4,4) in palette colour 1;
//                  sublen=MS sets how long each event lasts [800]
//   rotate=DEG     display-matrix side data on the video stream
//   crop=T:B:L:R   frame-cropping side data on the video stream
//   attach=N1,N2   attachment streams with "filename" tag N1, N2 ...; the data
//                  of attachment k (from 0) is the line "testmedia attachment k\n"
//                  repeated 16 times
//   chapters=N     N chapters of equal length
//   programs=N     N programs; stream i belongs to program i % N
//   start=SEC      offset added to every timestamp [0]
//   jump=AT:BY     from time AT on, every timestamp is moved by BY seconds
//   title=TEXT     container title
//   v2=ENC s2=WxH r2=FPS   a second video stream (same other settings)
//   a2=ENC ac2=N ar2=RATE  a second audio stream
//   vdisp=, v2disp=, adisp=, a2disp=, sdisp=   dispositions, e.g. default+forced or 0
//   vlang=, v2lang=, alang=, a2lang=, slang=   "language" tags
//   gaps=N         video: after every N frames two frame periods stay empty (VFR)
// Video pictures at least 64x8 carry their frame number (8 bits, most
// significant first) in their top 8 rows as 8x8 blocks of luma 235 (1) or 16 (0).
// Every fixture is bit-exact: the same arguments give the same bytes.
#include "clikit/media_libs.h"
#include "clikit/media_owners.h"
#include "tests/support/files.h"
#include "tests/support/heif_grid.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::read_file;
using test_support::write_file;

// Filled by parse_settings and then only read. For the second video or audio stream, synthesise
// copies it and overwrites the fields that differ. An encoder name of "none" switches that stream
// off.
struct Settings {
    std::string out, format;
    double duration = 2;
    std::string venc = "mpeg4", aenc = "none", senc = "none";
    int width = 64, height = 48, gop = 12, bframes = 0;
    AVRational fps{25, 1};
    int sample_rate = 44100, channels = 1;
    int sub_length = 800; // ms
    double vstart = 0, astart = 0, start = 0;
    // A negative jump_at means no jump, because shifted() tests for jump_at >= 0. A jump at time 0
    // therefore does count.
    double jump_at = -1, jump_by = 0;
    bool has_rotate = false;
    double rotate = 0;
    bool has_crop = false;
    // Top, bottom, left, right, in the order the crop key lists them.
    uint32_t crop[4] = {0, 0, 0, 0};
    std::vector<std::string> attachments;
    int chapters = 0, programs = 0;
    std::string title;
    // An empty disposition leaves the stream's flags alone, while "0" clears them. An empty
    // language writes no tag.
    std::string vdisp, vlang, adisp, alang, sdisp, slang;
    std::string v2enc = "none", v2disp, v2lang, a2enc = "none", a2disp, a2lang;
    int v2width = 64, v2height = 48, a2channels = 1, a2rate = 44100;
    AVRational v2fps{25, 1};
    int gaps = 0;
};

// The result is always 1, so one return statement can serve both as the exit status of main and as
// the non-zero "failed" answer of the add_ functions. With err 0 only the text is printed;
// otherwise the library's description of the error code follows it.
int fail(const char *what, int err = 0)
{
    if (err)
        std::fprintf(stderr, "testmedia: %s: %s\n", what, vd::err_text(err).c_str());
    else
        std::fprintf(stderr, "testmedia: %s\n", what);
    return 1;
}

// Empty parts are kept: "a,,b" gives three parts and an empty string gives one empty part, so the
// result is never an empty vector.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t e = s.find(sep, pos);
        parts.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos)
            return parts;
        pos = e + 1;
    }
}

// Returns false for an unknown key, an argument without '=' or a malformed compound value. Numbers
// that do not parse make std::stoi and its relatives throw, which main catches. When a key is
// repeated the last one wins.
bool parse_settings(int argc, char **argv, Settings &st)
{
    st.out = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos)
            return false;
        // Only the first '=' separates, so title=a=b yields the value "a=b".
        std::string k = arg.substr(0, eq), v = arg.substr(eq + 1);
        if (k == "format") st.format = v;
        else if (k == "d") st.duration = std::stod(v);
        else if (k == "v") st.venc = v;
        else if (k == "a") st.aenc = v;
        else if (k == "sub") st.senc = v;
        else if (k == "sublen") st.sub_length = std::stoi(v);
        else if (k == "s") {
            if (av_parse_video_size(&st.width, &st.height, v.c_str()) < 0) return false;
        } else if (k == "r") {
            // The library parser also takes fractions such as 30000/1001, so the rate stays an
            // exact rational instead of a rounded double.
            if (av_parse_video_rate(&st.fps, v.c_str()) < 0) return false;
        } else if (k == "g") st.gop = std::stoi(v);
        else if (k == "bf") st.bframes = std::stoi(v);
        else if (k == "ar") st.sample_rate = std::stoi(v);
        else if (k == "ac") st.channels = std::stoi(v);
        else if (k == "vstart") st.vstart = std::stod(v);
        else if (k == "astart") st.astart = std::stod(v);
        else if (k == "start") st.start = std::stod(v);
        else if (k == "jump") {
            auto p = split(v, ':');
            // Both halves are required. jump=1:-0.5 moves everything from second 1 onwards back by
            // half a second.
            if (p.size() != 2) return false;
            st.jump_at = std::stod(p[0]);
            st.jump_by = std::stod(p[1]);
        } else if (k == "rotate") {
            st.has_rotate = true;
            st.rotate = std::stod(v);
        } else if (k == "crop") {
            auto p = split(v, ':');
            if (p.size() != 4) return false;
            for (int j = 0; j < 4; j++) st.crop[j] = static_cast<uint32_t>(std::stoul(p[j]));
            st.has_crop = true;
        } else if (k == "attach") st.attachments = split(v, ',');
        else if (k == "chapters") st.chapters = std::stoi(v);
        else if (k == "programs") st.programs = std::stoi(v);
        else if (k == "title") st.title = v;
        else if (k == "vdisp") st.vdisp = v;
        else if (k == "vlang") st.vlang = v;
        else if (k == "adisp") st.adisp = v;
        else if (k == "alang") st.alang = v;
        else if (k == "sdisp") st.sdisp = v;
        else if (k == "slang") st.slang = v;
        else if (k == "v2") st.v2enc = v;
        else if (k == "v2disp") st.v2disp = v;
        else if (k == "v2lang") st.v2lang = v;
        else if (k == "s2") {
            if (av_parse_video_size(&st.v2width, &st.v2height, v.c_str()) < 0) return false;
        } else if (k == "r2") {
            if (av_parse_video_rate(&st.v2fps, v.c_str()) < 0) return false;
        } else if (k == "a2") st.a2enc = v;
        else if (k == "ac2") st.a2channels = std::stoi(v);
        else if (k == "ar2") st.a2rate = std::stoi(v);
        else if (k == "a2disp") st.a2disp = v;
        else if (k == "a2lang") st.a2lang = v;
        else if (k == "gaps") st.gaps = std::stoi(v);
        else return false;
    }
    return true;
}

// "default+forced" (or "0") into disposition flags; false on an unknown name.
bool set_disposition_and_language(AVStream *st, const std::string &disp, const std::string &lang)
{
    if (!disp.empty() && disp != "0") {
        for (const auto &name : split(disp, '+')) {
            int flag = av_disposition_from_string(name.c_str());
            if (flag < 0)
                return false;
            // Flags are added to what the stream already has, so names joined by '+' combine.
            st->disposition |= flag;
        }
    } else if (disp == "0") {
        st->disposition = 0;
    }
    if (!lang.empty())
        av_dict_set(&st->metadata, "language", lang.c_str(), 0);
    return true;
}

using vd::FramePtr;
using vd::PacketPtr;

// Owns the muxer context, and through it every stream, chapter and program added later. Cleaning
// up in the destructor lets synthesise return early from any step.
struct Output {
    AVFormatContext *oc = nullptr;
    // Set only once the output file has been opened. Until then the destructor must not try to
    // close it.
    bool opened = false;
    ~Output()
    {
        // AVFMT_NOFILE muxers do their own I/O and have no pb to close. For the others pb is
        // closed first, since freeing the context does not close it.
        if (oc && opened && !(oc->oformat->flags & AVFMT_NOFILE))
            avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};

// One synthesised stream: its encoder, its clock and how to make its next item.
struct Track {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    // Borrowed: the stream belongs to the format context held by Output.
    AVStream *st = nullptr;
    vd::CodecContextPtr enc;
    // One buffer reused for all pictures or sample blocks of the track. It stays null for
    // subtitles, which are not encoded from frames.
    FramePtr frame;
    // Pictures for video and events for subtitles, but samples for audio, where one step adds a
    // whole block of them.
    int64_t n = 0;         // items made so far
    double first = 0;      // time of the first item (s)
    // synthesise compares this value across tracks to decide which one steps next.
    double next_time = 0;  // time of the next item (s)
    bool done = false;
};

// Script header handed to the text subtitle encoders. The events built in encode_subtitle refer to
// its "Default" style by name, so the two must stay in agreement.
const char *kAssHeader =
    "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
    "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
    "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\r\n\r\n"
    "[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// Returns ts with the start offset and, if due, the jump applied. The jump is judged on the time
// before start is added. With start=10, jump=1:5 and a time base of 1/1000, ts 500 becomes 10500,
// while ts 1500 gets 15 s and becomes 16500.
int64_t shifted(const Settings &cfg, int64_t ts, AVRational tb)
{
    if (ts == AV_NOPTS_VALUE)
        return ts;
    double t = ts * av_q2d(tb);
    double off = cfg.start + (cfg.jump_at >= 0 && t >= cfg.jump_at ? cfg.jump_by : 0);
    // The offset is rounded to whole ticks of the time base before it is added, so the original
    // timestamp itself loses no precision.
    return ts + llround(off / av_q2d(tb));
}

// Last stop for every encoded packet: converts its times to the stream's clock, applies the
// offsets and passes it to the muxer.
int write_packet(const Settings &cfg, Output &out, Track &t, AVPacket *pkt)
{
    // The muxer may replace the stream's time base when the header is written, so it can differ
    // from the encoder's by now and the packet's times must be converted.
    av_packet_rescale_ts(pkt, t.enc ? t.enc->time_base : t.st->time_base, t.st->time_base);
    // Falls back to pts when there is no dts. If both are missing, shifted() returns its input and
    // the move comes out as 0.
    int64_t ref = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    // One shift per packet, chosen on its decode time, keeps pts >= dts.
    int64_t moved = shifted(cfg, ref, t.st->time_base) - ref;
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += moved;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += moved;
    pkt->stream_index = t.st->index;
    // The muxer takes over the packet's reference and leaves pkt blank, which is why drain can use
    // the same packet again.
    return av_interleaved_write_frame(out.oc, pkt);
}

// Sends one frame and writes out every packet the encoder has ready; there may be none, or
// several. A null frame starts the final flush, after which the encoder accepts no more frames, so
// step does this once, as it marks the track done.
int drain(const Settings &cfg, Output &out, Track &t, const AVFrame *frame)
{
    int ret = avcodec_send_frame(t.enc.get(), frame);
    if (ret < 0)
        return ret;
    PacketPtr pkt(av_packet_alloc());
    for (;;) {
        ret = avcodec_receive_packet(t.enc.get(), pkt.get());
        // EAGAIN means the encoder wants more input and EOF that a flush is complete. Both are
        // normal ends, not errors.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        if ((ret = write_packet(cfg, out, t, pkt.get())) < 0)
            return ret;
    }
}

// Draws picture n from its number alone, with no stored state or randomness, so repeated runs give
// the same pixels. It writes three 8-bit planes, the two chroma planes at half width and height.
void fill_video(AVFrame *f, int64_t n)
{
    // Diagonal luma gradient that moves on by 5 per picture, so neighbouring pictures differ. The
    // cast wraps the sum to 8 bits.
    for (int y = 0; y < f->height; y++)
        for (int x = 0; x < f->width; x++)
            f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x * 3 + y * 2 + n * 5);
    // Must follow the gradient, which it overwrites. Picture 5 is 00000101 in binary, so the
    // blocks at x 40-47 and 56-63 are bright and the other six dark. Only the low 8 bits are
    // drawn, so picture 256 shows the same blocks as picture 0.
    if (f->width >= 64 && f->height >= 8)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 64; x++)
                f->data[0][y * f->linesize[0] + x] = ((n >> (7 - x / 8)) & 1) ? 235 : 16;
    // Rounding up covers the last chroma row and column when the picture has an odd size.
    for (int y = 0; y < (f->height + 1) / 2; y++)
        for (int x = 0; x < (f->width + 1) / 2; x++) {
            // This plane stays within 128 to 159 and the next within 97 to 128, each with a
            // pattern that repeats every 32 steps.
            f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(128 + ((x + n) & 31));
            f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(128 - ((y + n) & 31));
        }
}

// Writes a 440 Hz sine at half amplitude, the same in every channel. Because first_sample counts
// from the start of the track, the phase runs on across frames without clicks.
void fill_audio(AVFrame *f, int64_t first_sample)
{
    const int ch = f->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
    // Reducing the format to its packed form lets one switch case serve both the planar and the
    // interleaved variant.
    const AVSampleFormat packed = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format));
    for (int i = 0; i < f->nb_samples; i++) {
        double v = 0.5 * std::sin(2 * M_PI * 440.0 * double(first_sample + i) / f->sample_rate);
        for (int c = 0; c < ch; c++) {
            // Planar audio has one buffer per channel, indexed by sample. Interleaved audio has a
            // single buffer: in stereo, sample 3 of channel 1 is at index 3 * 2 + 1 = 7.
            int idx = planar ? i : i * ch + c;
            uint8_t *base = f->data[planar ? c : 0];
            switch (packed) {
            case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t *>(base)[idx] = int16_t(lrint(v * 32767)); break;
            case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t *>(base)[idx] = int32_t(lrint(v * 2147483647.0)); break;
            case AV_SAMPLE_FMT_FLT: reinterpret_cast<float *>(base)[idx] = float(v); break;
            case AV_SAMPLE_FMT_DBL: reinterpret_cast<double *>(base)[idx] = v; break;
            // Unsigned 8-bit audio has its silence at 128, not 0.
            case AV_SAMPLE_FMT_U8: base[idx] = uint8_t(lrint(128 + v * 127)); break;
            default: break;
            }
        }
    }
}

// The first of the encoder's formats, or `want` when it takes it (or lists none).
template <typename T>
T pick_format(const AVCodec *codec, AVCodecConfig cfg, T want, T none)
{
    const void *list = nullptr;
    int n = 0;
    // No list means the encoder states no restriction, so the wanted format is kept. The same
    // answer is given if the query itself fails.
    if (avcodec_get_supported_config(nullptr, codec, cfg, 0, &list, &n) < 0 || !list || n == 0)
        return want;
    const T *fmts = static_cast<const T *>(list);
    for (int i = 0; i < n; i++)
        if (fmts[i] == want)
            return want;
    return fmts[0] != none ? fmts[0] : want;
}

// Opens the encoder, creates the stream and appends the finished track. Returns 0 on success and 1
// after printing its own message. The track is added only at the end, so a failure never leaves a
// half-built one in the list.
int add_video(const Settings &cfg, Output &out, std::vector<Track> &tracks)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(cfg.venc.c_str());
    if (!codec)
        return fail(("unknown video encoder " + cfg.venc).c_str());
    Track t;
    t.type = AVMEDIA_TYPE_VIDEO;
    t.enc.reset(avcodec_alloc_context3(codec));
    AVCodecContext *c = t.enc.get();
    c->width = cfg.width;
    c->height = cfg.height;
    // One tick is one frame period, so pts values are simply frame slots. step relies on this.
    c->time_base = av_inv_q(cfg.fps);
    c->framerate = cfg.fps;
    c->pix_fmt = pick_format(codec, AV_CODEC_CONFIG_PIX_FORMAT, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE);
    c->gop_size = cfg.gop;
    c->max_b_frames = cfg.bframes;
    // A single thread keeps the result independent of the machine's processor count.
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    // Some containers, MP4 for example, store the codec headers once in the file header. The
    // encoder has to know this before it is opened.
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *opts = nullptr;
    if (cfg.venc == "libx264") {
        av_dict_set(&opts, "preset", "ultrafast", 0);
        // b-adapt=0 makes x264 place B-frames in a fixed pattern instead of choosing by picture
        // content.
        av_dict_set(&opts, "x264-params", cfg.bframes ? "bframes=2:b-adapt=0:threads=1" : "threads=1", 0);
    }
    int ret = avcodec_open2(c, codec, &opts);
    // Freed before ret is checked, so options the encoder did not consume are released on both
    // paths.
    av_dict_free(&opts);
    if (ret < 0)
        return fail("cannot open the video encoder", ret);
    t.st = avformat_new_stream(out.oc, nullptr);
    t.st->time_base = c->time_base;
    // With gaps the frame spacing is not constant, so the average rate is left as 0/1, meaning
    // unknown.
    t.st->avg_frame_rate = cfg.gaps ? AVRational{0, 1} : cfg.fps;
    // Must come after opening the encoder, which is when the extradata gets filled in.
    avcodec_parameters_from_context(t.st->codecpar, c);
    if (!set_disposition_and_language(t.st, cfg.vdisp, cfg.vlang))
        return fail("bad disposition");
    // Has to follow avcodec_parameters_from_context, which resets the stream parameters and would
    // drop side data attached earlier.
    if (cfg.has_rotate || cfg.has_crop) {
        AVCodecParameters *par = t.st->codecpar;
        if (cfg.has_rotate) {
            auto *sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                               AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
            av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), cfg.rotate);
        }
        if (cfg.has_crop) {
            auto *sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                               AV_PKT_DATA_FRAME_CROPPING, 16, 0);
            for (int i = 0; i < 4; i++)
                for (int b = 0; b < 4; b++)
                    sd->data[4 * i + b] = static_cast<uint8_t>(cfg.crop[i] >> (8 * b));
        }
    }
    t.frame.reset(av_frame_alloc());
    t.frame->format = c->pix_fmt;
    t.frame->width = c->width;
    t.frame->height = c->height;
    if (av_frame_get_buffer(t.frame.get(), 0) < 0)
        return fail("out of memory");
    t.first = t.next_time = cfg.vstart;
    tracks.push_back(std::move(t));
    return 0;
}

// The audio counterpart of add_video, with the same results and the same rule that only a complete
// track is appended.
int add_audio(const Settings &cfg, Output &out, std::vector<Track> &tracks)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(cfg.aenc.c_str());
    if (!codec)
        return fail(("unknown audio encoder " + cfg.aenc).c_str());
    Track t;
    t.type = AVMEDIA_TYPE_AUDIO;
    t.enc.reset(avcodec_alloc_context3(codec));
    AVCodecContext *c = t.enc.get();
    c->sample_rate = cfg.sample_rate;
    av_channel_layout_default(&c->ch_layout, cfg.channels);
    c->sample_fmt = pick_format(codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE);
    // One tick is one sample, so pts values are sample counts.
    c->time_base = AVRational{1, cfg.sample_rate};
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Gives these two lossy encoders 64 kbit/s per channel, so stereo gets 128000.
    if (cfg.aenc == "mp2" || cfg.aenc == "aac")
        c->bit_rate = 64000 * cfg.channels;
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0)
        return fail("cannot open the audio encoder", ret);
    t.st = avformat_new_stream(out.oc, nullptr);
    t.st->time_base = c->time_base;
    avcodec_parameters_from_context(t.st->codecpar, c);
    if (!set_disposition_and_language(t.st, cfg.adisp, cfg.alang))
        return fail("bad disposition");
    t.frame.reset(av_frame_alloc());
    t.frame->format = c->sample_fmt;
    t.frame->sample_rate = c->sample_rate;
    av_channel_layout_copy(&t.frame->ch_layout, &c->ch_layout);
    // frame_size is known only after opening. Zero means the encoder takes blocks of any size, and
    // 1024 is used then. step uses the same fallback and never exceeds this size, so the buffer
    // allocated here is always large enough.
    t.frame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
    if (av_frame_get_buffer(t.frame.get(), 0) < 0)
        return fail("out of memory");
    t.first = t.next_time = cfg.astart;
    tracks.push_back(std::move(t));
    return 0;
}

// Differs from the other two in that no frame is allocated: encode_subtitle builds each event from
// scratch.
int add_subtitle(const Settings &cfg, Output &out, std::vector<Track> &tracks)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(cfg.senc.c_str());
    if (!codec)
        return fail(("unknown subtitle encoder " + cfg.senc).c_str());
    Track t;
    t.type = AVMEDIA_TYPE_SUBTITLE;
    t.enc.reset(avcodec_alloc_context3(codec));
    AVCodecContext *c = t.enc.get();
    c->time_base = AVRational{1, 1000};
    c->width = cfg.width;
    c->height = cfg.height;
    // Only the text encoders are given the script header; the two bitmap formats are left without
    // one.
    if (!(codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) && codec->id != AV_CODEC_ID_DVD_SUBTITLE &&
        codec->id != AV_CODEC_ID_DVB_SUBTITLE) {
        // A heap copy is needed because freeing the codec context also frees this pointer, and
        // kAssHeader is a constant.
        c->subtitle_header = reinterpret_cast<uint8_t *>(av_strdup(kAssHeader));
        c->subtitle_header_size = static_cast<int>(std::strlen(kAssHeader));
    }
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0)
        return fail("cannot open the subtitle encoder", ret);
    t.st = avformat_new_stream(out.oc, nullptr);
    t.st->time_base = c->time_base;
    avcodec_parameters_from_context(t.st->codecpar, c);
    if (!set_disposition_and_language(t.st, cfg.sdisp, cfg.slang))
        return fail("bad disposition");
    // Events start at 0.1, 0.6, 1.1 s and so on, half a second apart.
    t.first = t.next_time = 0.1;
    tracks.push_back(std::move(t));
    return 0;
}

// Builds one event, encodes it with the one-shot subtitle call and writes the packet. This call
// returns its bytes directly, so there is no send and receive loop and nothing to flush at the
// end.
int encode_subtitle(const Settings &cfg, Output &out, Track &t)
{
    AVSubtitleRect rect{};
    // The rectangle, text, pixels and palette all live on this stack frame or in local containers.
    // The AVSubtitle only points at them, so it must not be freed with avsubtitle_free.
    AVSubtitleRect *rects[1] = {&rect};
    AVSubtitle sub{};
    sub.start_display_time = 0;
    sub.end_display_time = static_cast<uint32_t>(cfg.sub_length);
    sub.num_rects = 1;
    sub.rects = rects;
    sub.pts = llround(t.next_time * AV_TIME_BASE);
    std::string text = "0,0,Default,,0,0,0,,line " + std::to_string(t.n + 1);
    std::vector<uint8_t> pixels(16 * 8, 1);
    // Entries are ARGB. The pixels are all index 1, so the bitmap is a solid, opaque red block on
    // a palette whose entry 0 is transparent.
    uint32_t palette[256] = {0x00000000, 0xffff0000, 0xff00ff00, 0xff0000ff};
    const bool bitmap = t.enc->codec_id == AV_CODEC_ID_DVD_SUBTITLE || t.enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
    if (bitmap) {
        rect.type = SUBTITLE_BITMAP;
        rect.x = 4;
        rect.y = 4;
        rect.w = 16;
        rect.h = 8;
        rect.nb_colors = 4;
        rect.data[0] = pixels.data();
        rect.linesize[0] = 16;
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        rect.linesize[1] = 4 * 4;
    } else {
        rect.type = SUBTITLE_ASS;
        rect.ass = text.data();
    }
    std::vector<uint8_t> buf(1 << 16);
    int size = avcodec_encode_subtitle(t.enc.get(), buf.data(), static_cast<int>(buf.size()), &sub);
    if (size < 0)
        return size;
    PacketPtr pkt(av_packet_alloc());
    if (av_new_packet(pkt.get(), size) < 0)
        return AVERROR(ENOMEM);
    std::memcpy(pkt->data, buf.data(), size);
    // The encoder returned bare bytes, so the times are filled in here. An event at 0.6 s has
    // sub.pts 600000 in microseconds and becomes 600 in the encoder's milliseconds.
    pkt->pts = pkt->dts = av_rescale_q(sub.pts, AV_TIME_BASE_Q, t.enc->time_base);
    pkt->duration = av_rescale_q(cfg.sub_length, AVRational{1, 1000}, t.enc->time_base);
    pkt->flags |= AV_PKT_FLAG_KEY;
    return write_packet(cfg, out, t, pkt.get());
}

// An attachment is a stream without packets whose content travels in the extradata, so everything
// must be in place before the header is written.
int add_attachments(const Settings &cfg, Output &out)
{
    for (size_t k = 0; k < cfg.attachments.size(); k++) {
        AVStream *st = avformat_new_stream(out.oc, nullptr);
        if (!st)
            return AVERROR(ENOMEM);
        std::string line = "testmedia attachment " + std::to_string(k) + "\n", data;
        for (int i = 0; i < 16; i++)
            data += line;
        st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        st->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
        // Allocated with the library's allocator because the stream parameters free it. The extra
        // zeroed bytes are the padding the libraries require after extradata, and are not counted
        // in its size.
        st->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!st->codecpar->extradata)
            return AVERROR(ENOMEM);
        std::memcpy(st->codecpar->extradata, data.data(), data.size());
        st->codecpar->extradata_size = static_cast<int>(data.size());
        av_dict_set(&st->metadata, "filename", cfg.attachments[k].c_str(), 0);
        // The Matroska muxer expects a MIME type as well as a file name on attachments.
        av_dict_set(&st->metadata, "mimetype", "application/octet-stream", 0);
    }
    return 0;
}

// Builds the chapter entries by hand and appends them to the context, which then owns them.
int add_chapters(const Settings &cfg, Output &out)
{
    for (int i = 0; i < cfg.chapters; i++) {
        auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        if (!ch)
            return AVERROR(ENOMEM);
        ch->id = i + 1;
        ch->time_base = AVRational{1, 1000};
        ch->start = llround((cfg.start + cfg.duration * i / cfg.chapters) * 1000);
        // Uses the same formula as the next chapter's start, so neighbours meet exactly despite
        // rounding. A duration of 2 s in 3 chapters gives the boundaries 0, 667, 1333 and 2000 ms.
        ch->end = llround((cfg.start + cfg.duration * (i + 1) / cfg.chapters) * 1000);
        av_dict_set(&ch->metadata, "title", ("Chapter " + std::to_string(i + 1)).c_str(), 0);
        auto *list = static_cast<AVChapter **>(
            av_realloc_array(out.oc->chapters, out.oc->nb_chapters + 1, sizeof(AVChapter *)));
        // If growing fails, the old array is still valid and stays with the context. Only the new
        // chapter, which nothing refers to yet, has to be released here.
        if (!list) {
            av_dict_free(&ch->metadata);
            av_free(ch);
            return AVERROR(ENOMEM);
        }
        out.oc->chapters = list;
        list[out.oc->nb_chapters++] = ch;
    }
    return 0;
}

// Makes the track's next item and hands it to the encoder (or the muxer).
int step(const Settings &cfg, Output &out, Track &t)
{
    // Subtitles stop 0.8 s early so that the last event, at its default length, fits. With d=2 the
    // limit is 1.3, the events start at 0.1, 0.6 and 1.1, and the last ends at 1.9.
    double end = t.first + cfg.duration - (t.type == AVMEDIA_TYPE_SUBTITLE ? 0.8 : 0);
    // The tolerance absorbs floating-point error. Without it a time falling just short of the end
    // would produce one item too many; 2 s at 25 fps must give exactly 50 pictures.
    if (t.next_time >= end - 1e-9) {
        t.done = true;
        // The null frame makes the encoder release the packets it still holds back, for example
        // because of B-frames.
        return t.type == AVMEDIA_TYPE_SUBTITLE ? 0 : drain(cfg, out, t, nullptr);
    }
    int ret = 0;
    if (t.type == AVMEDIA_TYPE_VIDEO) {
        // The encoder may still hold a reference to the previous picture. This call then switches
        // to a fresh buffer, so drawing does not alter a picture waiting to be encoded.
        if ((ret = av_frame_make_writable(t.frame.get())) < 0)
            return ret;
        fill_video(t.frame.get(), t.n);
        // Maps a picture number to its frame period, skipping two after each group. With gaps=3,
        // pictures 0 to 5 land in periods 0, 1, 2, 5, 6 and 7.
        auto slot = [&](int64_t n) { return n + (cfg.gaps > 0 ? 2 * (n / cfg.gaps) : 0); };
        t.frame->pts = llround(t.first / av_q2d(t.enc->time_base)) + slot(t.n);
        ret = drain(cfg, out, t, t.frame.get());
        t.n++;
        // Computed from the count each time rather than by adding up periods, so rounding errors
        // do not build up.
        t.next_time = t.first + slot(t.n) * av_q2d(t.enc->time_base);
    } else if (t.type == AVMEDIA_TYPE_AUDIO) {
        if ((ret = av_frame_make_writable(t.frame.get())) < 0)
            return ret;
        int64_t first_sample = t.n;
        int64_t left = llround((end - t.first) * t.enc->sample_rate) - first_sample;
        int fs = t.enc->frame_size > 0 ? t.enc->frame_size : 1024;
        bool variable = t.enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
        // The last block is shortened only for encoders that accept it; the others get a full
        // block running past the end. For 2 s at 44100 Hz, PCM gets 86 blocks of 1024 and one of
        // 136, while mp2, with blocks of 1152, gets 77 full ones.
        t.frame->nb_samples = (variable || t.enc->frame_size == 0) && left < fs ? int(left) : fs;
        fill_audio(t.frame.get(), first_sample);
        t.frame->pts = llround(t.first * t.enc->sample_rate) + first_sample;
        ret = drain(cfg, out, t, t.frame.get());
        t.n += t.frame->nb_samples;
        t.next_time = t.first + double(t.n) / t.enc->sample_rate;
    } else {
        ret = encode_subtitle(cfg, out, t);
        t.n++;
        t.next_time = t.first + 0.5 * t.n;
    }
    return ret;
}

// Runs the whole job: choose the muxer, add every stream, chapter and program, open the file,
// write the header, step the tracks in time order, then finish. Everything describing the file's
// structure must be added before the header.
int synthesise(const Settings &cfg)
{
    // Declared before the tracks so that it is destroyed after them; their stream pointers refer
    // into this context.
    Output out;
    // A null format name lets the library guess the muxer from the output file name.
    int ret = avformat_alloc_output_context2(&out.oc, nullptr, cfg.format.empty() ? nullptr : cfg.format.c_str(),
                                             cfg.out.c_str());
    if (ret < 0 || !out.oc)
        return fail("cannot choose a muxer", ret);
    out.oc->flags |= AVFMT_FLAG_BITEXACT;
    if (!cfg.title.empty())
        av_dict_set(&out.oc->metadata, "title", cfg.title.c_str(), 0);

    std::vector<Track> tracks;
    if (cfg.venc != "none" && add_video(cfg, out, tracks))
        return 1;
    if (cfg.v2enc != "none") {
        // Works on a copy, so the second stream keeps settings such as vstart, gop and gaps.
        // Rotation and cropping are switched off below and apply to the first stream only.
        Settings second = cfg;
        second.venc = cfg.v2enc;
        second.width = cfg.v2width;
        second.height = cfg.v2height;
        second.fps = cfg.v2fps;
        second.vdisp = cfg.v2disp;
        second.vlang = cfg.v2lang;
        second.has_rotate = second.has_crop = false;
        if (add_video(second, out, tracks))
            return 1;
    }
    // The order of these calls fixes the stream numbers: video, second video, audio, second audio,
    // subtitles, then attachments. The programs below select streams by these numbers.
    if (cfg.aenc != "none" && add_audio(cfg, out, tracks))
        return 1;
    if (cfg.a2enc != "none") {
        Settings second = cfg;
        second.aenc = cfg.a2enc;
        second.channels = cfg.a2channels;
        second.sample_rate = cfg.a2rate;
        second.adisp = cfg.a2disp;
        second.alang = cfg.a2lang;
        if (add_audio(second, out, tracks))
            return 1;
    }
    if (cfg.senc != "none" && add_subtitle(cfg, out, tracks))
        return 1;
    if ((ret = add_attachments(cfg, out)) < 0 || (ret = add_chapters(cfg, out)) < 0)
        return fail("cannot add attachments or chapters", ret);
    for (int p = 0; p < cfg.programs; p++) {
        AVProgram *prog = av_new_program(out.oc, p + 1);
        if (!prog)
            return fail("out of memory");
        // Program ids start at 1. With programs=2, streams 0, 2, 4 go to program 1 and streams 1,
        // 3, 5 to program 2, attachments included.
        for (unsigned i = 0; i < out.oc->nb_streams; i++)
            if (static_cast<int>(i) % cfg.programs == p)
                av_program_add_stream_index(out.oc, p + 1, i);
    }

    if (!(out.oc->oformat->flags & AVFMT_NOFILE)) {
        if ((ret = avio_open(&out.oc->pb, cfg.out.c_str(), AVIO_FLAG_WRITE)) < 0)
            return fail("cannot create the output", ret);
    }
    // Set right after a successful open, so that a failure in writing the header still closes the
    // file.
    out.opened = true;
    AVDictionary *mux_opts = nullptr;
    av_dict_set(&mux_opts, "fflags", "+bitexact", 0);
    ret = avformat_write_header(out.oc, &mux_opts);
    av_dict_free(&mux_opts);
    if (ret < 0)
        return fail("cannot write the header", ret);

    // Always steps the unfinished track whose next item is earliest. This keeps the streams close
    // together in time, so the muxer has little to queue. On a tie the track added first wins,
    // which keeps the order repeatable.
    for (;;) {
        Track *next = nullptr;
        for (auto &t : tracks)
            if (!t.done && (!next || t.next_time < next->next_time))
                next = &t;
        if (!next)
            break;
        if ((ret = step(cfg, out, *next)) < 0)
            return fail("cannot encode", ret);
    }
    // The null packet writes out whatever the interleaving queue still holds, before the trailer
    // closes the file.
    if ((ret = av_interleaved_write_frame(out.oc, nullptr)) < 0 || (ret = av_write_trailer(out.oc)) < 0)
        return fail("cannot finish the output", ret);
    return 0;
}

// Handles the three byte-level modes. Inputs are read completely into memory before OUT is
// written, so OUT may name one of the inputs.
int edit(const std::string &mode, int argc, char **argv)
{
    if (mode == "--cat") {
        std::string all, part;
        for (int i = 3; i < argc; i++) {
            if (!read_file(argv[i], part))
                return fail(("cannot read " + std::string(argv[i])).c_str());
            all += part;
        }
        return write_file(argv[2], all) ? 0 : fail("cannot write the output");
    }
    if (argc != 6)
        return fail("usage: testmedia --cut|--zero OUT IN OFFSET LENGTH");
    std::string data;
    if (!read_file(argv[3], data))
        return fail("cannot read the input");
    size_t off = std::stoul(argv[4]), len = std::stoul(argv[5]);
    // An offset equal to the size is allowed; the length then becomes 0 and the copy is unchanged.
    if (off > data.size())
        return fail("offset beyond the end of the input");
    // Limits the range to the end of the data: offset 90 and length 50 in a 100-byte file affect
    // 10 bytes. The subtraction cannot wrap because the offset was checked first.
    len = std::min(len, data.size() - off);
    if (mode == "--cut")
        data.erase(off, len);
    else
        std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(off), len, '\0');
    return write_file(argv[2], data) ? 0 : fail("cannot write the output");
}

// Parses its own smaller set of keys and leaves the image itself to write_heif_grid.
int grid(int argc, char **argv)
{
    test_support::GridSettings g;
    bool have_size = false;
    for (int i = 3; i < argc; i++) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos)
            return fail("bad argument");
        std::string k = arg.substr(0, eq), v = arg.substr(eq + 1);
        // Stays 0 for an unknown key, so that case and an incomplete value share one error exit.
        int ok = 0;
        if (k == "tiles")
            ok = std::sscanf(v.c_str(), "%dx%d", &g.columns, &g.rows) == 2;
        else if (k == "tile")
            ok = std::sscanf(v.c_str(), "%dx%d", &g.tile_width, &g.tile_height) == 2;
        else if (k == "size")
            ok = have_size = std::sscanf(v.c_str(), "%dx%d", &g.width, &g.height) == 2;
        else if (k == "rotate")
            ok = std::sscanf(v.c_str(), "%d", &g.rotation) == 1;
        if (!ok)
            return fail("bad argument");
    }
    // Worked out after the loop because the keys may come in any order. tiles=3x2 with tile=64x64
    // gives 192x128.
    if (!have_size) {
        g.width = g.columns * g.tile_width;
        g.height = g.rows * g.tile_height;
    }
    std::string data;
    int ret = test_support::write_heif_grid(g, &data);
    if (ret < 0)
        return fail("cannot make the grid", ret);
    return write_file(argv[2], data) ? 0 : fail("cannot write the output");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return fail("usage: testmedia OUT [key=value ...] | --cat OUT IN... | --cut|--zero OUT IN OFF LEN");
    // Keeps the libraries' warnings and notices out of the test output; errors still appear.
    av_log_set_level(AV_LOG_ERROR);
    std::string first = argv[1];
    if (first == "--cat" || first == "--cut" || first == "--zero") {
        if (argc < 4)
            return fail("missing file names");
        return edit(first, argc, argv);
    }
    if (first == "--grid")
        return argc < 3 ? fail("missing file name") : grid(argc, argv);
    Settings cfg;
    // Covers both text that is not a number and a number out of range, since the two exceptions
    // thrown by std::stoi and the like derive from std::exception.
    try {
        if (!parse_settings(argc, argv, cfg))
            return fail("bad argument");
    } catch (const std::exception &) {
        return fail("bad number in an argument");
    }
    return synthesise(cfg);
}
