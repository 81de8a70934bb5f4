// testmedia --grid: a still HEIF image whose primary item is a grid of
// HEVC-coded tiles, each tile one solid colour. Written box by box (ftyp,
// meta with hdlr/pitm/iloc/iinf/iref/iprp, mdat); the tiles are encoded with
// libx265 and stored with length-prefixed NAL units behind one hvcC.
#include "tests/support/heif_grid.h"

#include "clikit/media_owners.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

namespace {

// The colours of the tiles, in raster order (full-range RGB); tiles past
// the end repeat from the start.
constexpr uint8_t kTileRgb[][3] = {
    {230, 30, 30}, {30, 200, 40}, {40, 60, 230}, {235, 235, 40}, {200, 40, 200}, {40, 220, 220},
};


// Collects box fields in file byte order. The wider writers go through u8, so the most significant
// byte comes first: u16(0x1234) appends 12 34. Bits above a field's width are dropped without an
// error.
class Bytes {
public:
    void u8(unsigned v) { d_.push_back(static_cast<char>(v & 0xff)); }
    void u16(unsigned v) { u8(v >> 8); u8(v); }
    void u32(uint32_t v) { u16(v >> 16); u16(v & 0xffff); }
    // Takes exactly four characters, so t must have at least that many; the terminator is not
    // written.
    void tag(const char *t) { d_.append(t, 4); }
    void raw(const std::string &s) { d_ += s; }
    const std::string &str() const { return d_; }
private:
    std::string d_;
};

// The size field counts its own 8 header bytes along with the payload, so 16 payload bytes give a
// size of 24. Only the 32-bit size form is written.
std::string box(const char *type, const std::string &payload)
{
    Bytes b;
    b.u32(static_cast<uint32_t>(payload.size() + 8));
    b.tag(type);
    b.raw(payload);
    return b.str();
}

// Puts one version byte and 24 bits of flags before the payload, so the whole header takes 12
// bytes.
std::string full_box(const char *type, unsigned version, unsigned flags, const std::string &payload)
{
    Bytes b;
    b.u8(version);
    b.u8(flags >> 16);
    b.u16(flags & 0xffff);
    b.raw(payload);
    return box(type, b.str());
}

// NAL units of an Annex B byte stream (start codes removed).
std::vector<std::string> annexb_units(const uint8_t *p, size_t n)
{
    std::vector<std::string> units;
    // npos means that no start code has been seen yet; bytes before the first one belong to no
    // unit and are dropped.
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // A four-byte start code 00 00 00 01 matches at its second zero, which leaves the
                // first zero at the end of the previous unit. Trimming is lossless because a NAL
                // unit never ends in a zero byte. In 00 00 01 40 01 00 00 00 01 42 the first unit
                // comes out as 40 01.
                while (end > start && p[end - 1] == 0)
                    end--;
                units.emplace_back(reinterpret_cast<const char *>(p + start), end - start);
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    // The last unit has no start code after it and runs to the end of the buffer. A start code
    // with nothing behind it adds no unit.
    if (start != std::string::npos && start < n)
        units.emplace_back(reinterpret_cast<const char *>(p + start), n - start);
    return units;
}

unsigned nal_type(const std::string &nal)
{
    // The type sits in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x42 gives 33
    // (SPS) and 0x44 gives 34 (PPS). An empty unit yields 0, which the callers do not take for a
    // parameter set.
    return nal.empty() ? 0 : (static_cast<uint8_t>(nal[0]) >> 1) & 0x3f;
}

// The HEVC decoder configuration record for the parameter sets; the
// profile, tier and level come from the SPS.
std::string make_hvcc(const std::vector<std::string> &params)
{
    // One byte of profile space, tier and idc, four of compatibility flags, six of constraints and
    // one of level. It stays zero if no long enough SPS is found.
    std::string ptl(12, '\0');
    for (const std::string &nal : params) {
        if (nal_type(nal) != 33)
            continue;
        std::string rbsp;  // without emulation prevention bytes
        // Starts at 2 to skip the two-byte NAL header. The escape bytes have to go because the
        // constraint bytes are often zero: 00 00 03 00 stands for 00 00 00, and a 03 left in would
        // shift the level out of the 12 bytes.
        for (size_t i = 2, zeros = 0; i < nal.size(); i++) {
            const uint8_t c = static_cast<uint8_t>(nal[i]);
            if (zeros >= 2 && c == 3) {
                zeros = 0;
                continue;
            }
            zeros = c == 0 ? zeros + 1 : 0;
            rbsp.push_back(static_cast<char>(c));
        }
        // Byte 0 holds the VPS id, the sub-layer count and the nesting flag, so the profile data
        // begins at byte 1 and 13 bytes are needed.
        if (rbsp.size() >= 13)
            ptl = rbsp.substr(1, 12);
    }
    Bytes b;
    b.u8(1);       // configurationVersion
    b.raw(ptl);    // profile space/tier/idc, compatibility, constraints, level
    b.u16(0xf000); // min_spatial_segmentation_idc
    b.u8(0xfc);    // parallelismType
    b.u8(0xfd);    // chroma_format_idc 1
    b.u8(0xf8);    // bit depth luma - 8
    b.u8(0xf8);    // bit depth chroma - 8
    b.u16(0);      // avgFrameRate
    // The low two bits hold the length size minus one, here 3. They must agree with the 32-bit
    // lengths that encode_tile writes.
    b.u8(0x0f);    // one temporal layer, nested, 4-byte NAL lengths
    // The map puts the arrays in the order VPS, SPS, PPS; other unit types are left out. The
    // pointers refer to strings in params, which outlives them.
    std::map<unsigned, std::vector<const std::string *>> arrays;
    for (const std::string &nal : params)
        if (unsigned t = nal_type(nal); t >= 32 && t <= 34)
            arrays[t].push_back(&nal);
    b.u8(static_cast<unsigned>(arrays.size()));
    for (const auto &[type, nals] : arrays) {
        // The top bit declares the array complete, meaning no set of this type appears in the
        // samples. That holds because encode_tile filters out the same types 32 to 34.
        b.u8(0x80 | type);
        b.u16(static_cast<unsigned>(nals.size()));
        for (const std::string *nal : nals) {
            b.u16(static_cast<unsigned>(nal->size()));
            b.raw(*nal);
        }
    }
    return b.str();
}

// One tile of one colour: its coded picture (length-prefixed NAL units,
// parameter sets left out) and its parameter sets.
int encode_tile(int w, int h, const uint8_t rgb[3], std::string *sample, std::vector<std::string> *params)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("libx265");
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    vd::CodecContextPtr c(avcodec_alloc_context3(codec));
    vd::FramePtr f(av_frame_alloc());
    vd::PacketPtr pkt(av_packet_alloc());
    if (!c || !f || !pkt)
        return AVERROR(ENOMEM);
    c->width = w;
    c->height = h;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, 25};
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT470BG;
    // The global header flag makes the encoder put the parameter sets in extradata, which is read
    // after the packets.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
    c->gop_size = 1;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "x265-params", "log-level=error:pools=none:frame-threads=1:colormatrix=bt470bg", 0);
    int ret = avcodec_open2(c.get(), codec, &opts);
    av_dict_free(&opts);
    if (ret < 0)
        return ret;
    f->format = c->pix_fmt;
    f->width = w;
    f->height = h;
    if ((ret = av_frame_get_buffer(f.get(), 0)) < 0)
        return ret;
    // BT.601 limited range.
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    // Adding 0.5 before the cast rounds to nearest. The first colour, 230, 30, 30, becomes Y 93, U
    // 98, V 216.
    const int y = static_cast<int>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255 + 0.5);
    const int u = static_cast<int>(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255 + 0.5);
    const int v = static_cast<int>(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255 + 0.5);
    for (int row = 0; row < h; row++)
        std::memset(f->data[0] + row * f->linesize[0], y, static_cast<size_t>(w));
    for (int row = 0; row < h / 2; row++) {
        std::memset(f->data[1] + row * f->linesize[1], u, static_cast<size_t>(w / 2));
        std::memset(f->data[2] + row * f->linesize[2], v, static_cast<size_t>(w / 2));
    }
    f->pts = 0;
    // The null frame starts draining, so the loop below can read packets until AVERROR_EOF without
    // sending more input.
    if ((ret = avcodec_send_frame(c.get(), f.get())) < 0 || (ret = avcodec_send_frame(c.get(), nullptr)) < 0)
        return ret;
    sample->clear();
    for (;;) {
        ret = avcodec_receive_packet(c.get(), pkt.get());
        if (ret == AVERROR_EOF)
            break;
        if (ret < 0)
            return ret;
        for (const std::string &nal : annexb_units(pkt->data, static_cast<size_t>(pkt->size))) {
            const unsigned t = nal_type(nal);
            if (t >= 32 && t <= 34)
                continue;
            Bytes b;
            // The length replaces the start code and does not count its own four bytes.
            b.u32(static_cast<uint32_t>(nal.size()));
            b.raw(nal);
            *sample += b.str();
        }
        av_packet_unref(pkt.get());
    }
    *params = annexb_units(c->extradata, static_cast<size_t>(c->extradata_size));
    return sample->empty() || params->empty() ? AVERROR_BUG : 0;
}

} // namespace

// Lets a test look up the colour expected in tile i, counted from 0 in raster order. With six
// colours, tile 7 has the colour of tile 1.
void grid_tile_rgb(int i, uint8_t rgb[3])
{
    std::memcpy(rgb, kTileRgb[static_cast<size_t>(i) % std::size(kTileRgb)], 3);
}

// Encodes the tiles first, then lays out the boxes around their sizes. Returns 0 or a negative
// AVERROR code; *file is assigned only on success.
int write_heif_grid(const GridSettings &g, std::string *file)
{
    const int nb_tiles = g.columns * g.rows;
    // The output may be smaller than the tiled canvas but not larger, since no tile would cover
    // the rest.
    if (g.columns < 1 || g.rows < 1 || nb_tiles > 64 || g.tile_width < 8 || g.tile_height < 8 ||
        g.width < 1 || g.height < 1 || g.width > g.columns * g.tile_width || g.height > g.rows * g.tile_height ||
        g.rotation % 90)
        return AVERROR(EINVAL);
    std::vector<std::string> samples(static_cast<size_t>(nb_tiles));
    std::vector<std::string> params;
    for (int i = 0; i < nb_tiles; i++) {
        std::vector<std::string> p;
        int ret = encode_tile(g.tile_width, g.tile_height, kTileRgb[i % std::size(kTileRgb)], &samples[i], &p);
        if (ret < 0)
            return ret;
        // A single hvcC serves all tiles, so the first tile's sets are kept. This relies on every
        // tile being encoded with the same size and settings.
        if (params.empty())
            params = p;
    }
    // Item IDs: the tiles 1..N, the grid N+1.
    const unsigned grid_id = static_cast<unsigned>(nb_tiles) + 1;
    Bytes grid_data;
    grid_data.u8(0);  // version
    grid_data.u8(0);  // 16-bit output size
    // Rows and columns are stored minus one, so a single row is written as 0.
    grid_data.u8(static_cast<unsigned>(g.rows - 1));
    grid_data.u8(static_cast<unsigned>(g.columns - 1));
    grid_data.u16(static_cast<unsigned>(g.width));
    grid_data.u16(static_cast<unsigned>(g.height));

    // mdat payload: the tiles in order, then the grid description.
    std::vector<std::pair<uint32_t, uint32_t>> extents;  // offset within mdat payload, length
    std::string mdat_payload;
    for (const std::string &s : samples) {
        extents.emplace_back(static_cast<uint32_t>(mdat_payload.size()), static_cast<uint32_t>(s.size()));
        mdat_payload += s;
    }
    // The grid's extent goes last, which keeps extents[id - 1] valid for every item ID, the grid's
    // included.
    extents.emplace_back(static_cast<uint32_t>(mdat_payload.size()),
                         static_cast<uint32_t>(grid_data.str().size()));
    mdat_payload += grid_data.str();

    Bytes ftyp_p;
    ftyp_p.tag("heic");
    ftyp_p.u32(0);
    ftyp_p.tag("mif1");
    ftyp_p.tag("heic");
    const std::string ftyp = box("ftyp", ftyp_p.str());

    // Builds the whole meta box for a given file position of the first mdat payload byte. It is
    // called twice, because the item offsets inside depend on the size of the box itself.
    auto build_meta = [&](uint32_t mdat_data_offset) {
        Bytes hdlr;
        hdlr.u32(0);
        hdlr.tag("pict");
        hdlr.u32(0);
        hdlr.u32(0);
        hdlr.u32(0);
        hdlr.u8(0);
        Bytes pitm;
        pitm.u16(grid_id);
        Bytes iloc;
        iloc.u8(0x44);  // 4-byte offsets and lengths
        iloc.u8(0x00);  // no base offset
        iloc.u16(grid_id);
        for (unsigned id = 1; id <= grid_id; id++) {
            iloc.u16(id);
            iloc.u16(0);  // data reference: this file
            iloc.u16(1);  // one extent
            iloc.u32(mdat_data_offset + extents[id - 1].first);
            iloc.u32(extents[id - 1].second);
        }
        Bytes iinf;
        iinf.u16(grid_id);
        for (unsigned id = 1; id <= grid_id; id++) {
            Bytes infe;
            infe.u16(id);
            infe.u16(0);
            infe.tag(id == grid_id ? "grid" : "hvc1");
            infe.u8(0);  // empty name
            // Version 2 entries carry a 16-bit ID and a four-character item type. Flag 1 hides the
            // tiles so that readers present only the grid.
            iinf.raw(full_box("infe", 2, id == grid_id ? 0 : 1 /* hidden tile */, infe.str()));
        }
        // The reference runs from the grid to its tiles, and the order of the IDs sets their
        // places: left to right, then top to bottom.
        Bytes dimg;
        dimg.u16(grid_id);
        dimg.u16(static_cast<unsigned>(nb_tiles));
        for (unsigned id = 1; id < grid_id; id++)
            dimg.u16(id);
        const std::string iref = full_box("iref", 0, 0, box("dimg", dimg.str()));
        // Properties: 1 hvcC, 2 tile size, 3 grid size, 4 rotation (optional).
        Bytes ispe_tile, ispe_grid;
        ispe_tile.u32(static_cast<uint32_t>(g.tile_width));
        ispe_tile.u32(static_cast<uint32_t>(g.tile_height));
        ispe_grid.u32(static_cast<uint32_t>(g.width));
        ispe_grid.u32(static_cast<uint32_t>(g.height));
        // ipma refers to properties by their position here, counted from 1. Changing the order
        // means changing the numbers there; the optional rotation comes last so that the others
        // keep theirs.
        std::string ipco = box("hvcC", make_hvcc(params)) + full_box("ispe", 0, 0, ispe_tile.str()) +
                           full_box("ispe", 0, 0, ispe_grid.str());
        if (g.rotation) {
            Bytes irot;
            // 270 gives 3 and 360 gives 0; the mask also turns -90 into 3.
            irot.u8(static_cast<unsigned>(g.rotation / 90) & 3);  // anticlockwise quarter turns
            ipco += box("irot", irot.str());
        }
        Bytes ipma;
        ipma.u32(grid_id);
        for (unsigned id = 1; id <= grid_id; id++) {
            ipma.u16(id);
            if (id == grid_id) {
                // The count must match the indexes that follow. The 0x80 bit marks a property as
                // essential: a reader that does not support it must not process the item. It is
                // set for hvcC and rotation, not for the sizes.
                ipma.u8(g.rotation ? 2 : 1);
                ipma.u8(3);
                if (g.rotation)
                    ipma.u8(0x80 | 4);
            } else {
                ipma.u8(2);
                ipma.u8(0x80 | 1);
                ipma.u8(2);
            }
        }
        const std::string iprp = box("iprp", box("ipco", ipco) + full_box("ipma", 0, 0, ipma.str()));
        return full_box("meta", 0, 0,
                        full_box("hdlr", 0, 0, hdlr.str()) + full_box("pitm", 0, 0, pitm.str()) +
                            full_box("iloc", 0, 0, iloc.str()) + full_box("iinf", 0, 0, iinf.str()) + iref + iprp);
    };
    const size_t meta_size = build_meta(0).size();  // offsets are fixed-width
    // The 8 is the mdat box header. ftyp takes 24 bytes, so a meta box of 500 bytes would put the
    // first tile at offset 532.
    const auto data_offset = static_cast<uint32_t>(ftyp.size() + meta_size + 8);
    *file = ftyp + build_meta(data_offset) + box("mdat", mdat_payload);
    return 0;
}

} // namespace test_support
