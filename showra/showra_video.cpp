// showra: the video refresh on the main thread, and drawing: pictures with
// their subtitles, the waves and spectrum displays, and the status line.
#include "showra/showra_core.h"

#include <climits>
#include <cmath>
#include <cstring>

// Fits a picture into a box, keeping its shape, and centres it. The full box height is tried
// first; if the width that follows is too large, the width is fixed to the box and the height is
// worked out instead. A 1920x1080 picture with square pixels in a 1000x1000 box first gives width
// 1778, so it becomes 1000x562 at y offset 219.
void fit_display_rect(SDL_Rect *rect, int box_x, int box_y, int box_w, int box_h, int pic_w, int pic_h,
                      AVRational sar)
{
    // A zero, negative or undefined sample aspect ratio says nothing usable about pixel shape, so
    // the pixels are taken as square.
    if (av_cmp_q(sar, av_make_q(0, 1)) <= 0)
        sar = av_make_q(1, 1);
    AVRational aspect = av_mul_q(sar, av_make_q(pic_w, pic_h));
    int64_t h = box_h;
    // The derived side is rounded to the nearest integer, then down to an even one. The 64-bit
    // type matters because update_default_window_size passes INT_MAX as a box side, and the other
    // side can then exceed an int.
    int64_t w = av_rescale(h, aspect.num, aspect.den) & ~int64_t(1);
    if (w > box_w) {
        w = box_w;
        h = av_rescale(w, aspect.den, aspect.num) & ~int64_t(1);
    }
    int64_t x = (box_w - w) / 2;
    int64_t y = (box_h - h) / 2;
    rect->x = int(box_x + x);
    rect->y = int(box_y + y);
    // A very thin picture can round down to 0 in one direction; at least one pixel is kept.
    rect->w = FFMAX(int(w), 1);
    rect->h = FFMAX(int(h), 1);
}

// Stores the window size that show_window uses when the user asked for none. A missing limit
// counts as INT_MAX, so one requested side alone decides the other through the aspect ratio.
void update_default_window_size(int width, int height, AVRational sar)
{
    int max_w = player.requested_width ? player.requested_width.load() : INT_MAX;
    int max_h = player.requested_height ? player.requested_height.load() : INT_MAX;
    // With neither side requested, the picture keeps its own height and only the width is
    // corrected. A 720x576 picture with a 16:15 sample aspect gives 768x576.
    if (max_w == INT_MAX && max_h == INT_MAX)
        max_h = height;
    SDL_Rect rect;
    fit_display_rect(&rect, 0, 0, max_w, max_h, width, height, sar);
    player.default_width = rect.w;
    player.default_height = rect.h;
}

VulkanRenderer *get_vulkan_renderer()
{
    return nullptr;
}

// Makes *texture match the wanted format and size, reusing the present one when it already does.
// The blend mode and the clearing apply only when a texture is created, so a reused texture keeps
// its pixels and its blend mode. Returns 0, or -1 on failure.
int ensure_texture(SDL_Texture **texture, uint32_t format, int w, int h, SDL_BlendMode blend, int clear)
{
    Uint32 cur_format;
    int cur_w, cur_h;
    if (!*texture || SDL_QueryTexture(*texture, &cur_format, nullptr, &cur_w, &cur_h) < 0 || w != cur_w ||
        h != cur_h || format != cur_format) {
        if (*texture)
            SDL_DestroyTexture(*texture);
        // A failed creation leaves *texture null, so the destroyed texture's pointer is not kept.
        if (!(*texture = SDL_CreateTexture(player.renderer, format, SDL_TEXTUREACCESS_STREAMING, w, h)))
            return -1;
        if (SDL_SetTextureBlendMode(*texture, blend) < 0)
            return -1;
        // A new streaming texture has undefined contents. Callers that fill it piece by piece, as
        // for subtitles and the spectrum, ask for zeroed pixels.
        if (clear) {
            void *pixels;
            int pitch;
            if (SDL_LockTexture(*texture, nullptr, &pixels, &pitch) < 0)
                return -1;
            std::memset(pixels, 0, size_t(pitch) * size_t(h));
            SDL_UnlockTexture(*texture);
        }
        av_log(nullptr, AV_LOG_VERBOSE, "Created %dx%d texture with %s.\n", w, h, SDL_GetPixelFormatName(format));
    }
    return 0;
}

// Picks the SDL format for a pixel format and sets *blend to blending only for the four 32-bit
// formats listed here, which carry alpha. A format that is not in the map yields ARGB8888.
uint32_t texture_format_for(int pix_fmt, SDL_BlendMode *blend)
{
    *blend = SDL_BLENDMODE_NONE;
    if (pix_fmt == AV_PIX_FMT_RGB32 || pix_fmt == AV_PIX_FMT_RGB32_1 || pix_fmt == AV_PIX_FMT_BGR32 ||
        pix_fmt == AV_PIX_FMT_BGR32_1)
        *blend = SDL_BLENDMODE_BLEND;
    for (const auto &row : pixel_format_map)
        if (pix_fmt == row.format)
            return row.texture_format;
    return SDL_PIXELFORMAT_ARGB8888;
}

// Chooses the YUV to RGB conversion from the frame's own tags. A null frame, another pixel format
// or an unlisted colour space leaves the choice to SDL.
SDL_YUV_CONVERSION_MODE choose_yuv_conversion(const AVFrame *frame)
{
    if (frame && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUYV422 ||
                  frame->format == AV_PIX_FMT_UYVY422)) {
        // Read as ints: a file can set values outside these enums.
        const int range = vd::enum_value(frame->color_range);
        const int space = vd::enum_value(frame->colorspace);
        // The range is tested before the colour space, so a full-range frame tagged BT.709 gets
        // the JPEG mode.
        if (range == AVCOL_RANGE_JPEG)
            return SDL_YUV_CONVERSION_JPEG;
        if (space == AVCOL_SPC_BT709)
            return SDL_YUV_CONVERSION_BT709;
        if (space == AVCOL_SPC_BT470BG || space == AVCOL_SPC_SMPTE170M)
            return SDL_YUV_CONVERSION_BT601;
    }
    return SDL_YUV_CONVERSION_AUTOMATIC;
}

namespace {

// Copies a frame's pixels into is->picture_texture, remaking the texture if format, size or
// conversion mode changed. Returns a negative value on failure. A bottom-up frame lands upside
// down in the texture, and draw_picture flips it back through flip_vertical.
int upload_picture(VideoState *is, AVFrame *frame, SDL_YUV_CONVERSION_MODE mode)
{
    SDL_BlendMode blend;
    uint32_t fmt = texture_format_for(frame->format, &blend);
    // The conversion mode takes effect when a texture is made: a texture made
    // under another mode is made again.
    if (is->picture_texture && is->picture_texture_yuv != mode) {
        SDL_DestroyTexture(is->picture_texture);
        is->picture_texture = nullptr;
    }
    if (ensure_texture(&is->picture_texture, fmt, frame->width, frame->height, blend, 0) < 0)
        return -1;
    is->picture_texture_yuv = mode;
    SDL_Texture *tex = is->picture_texture;
    if (fmt == SDL_PIXELFORMAT_IYUV) {
        const int *ls = frame->linesize;
        if (ls[0] > 0 && ls[1] > 0 && ls[2] > 0)
            return SDL_UpdateYUVTexture(tex, nullptr, frame->data[0], ls[0], frame->data[1], ls[1], frame->data[2],
                                        ls[2]);
        // Negative linesizes mean the rows run backwards in memory, while SDL gets a positive
        // pitch here. The upload starts at the last row, which has the lowest address: with height
        // 4 and linesize -100 it starts at data - 300 with pitch 100.
        if (ls[0] < 0 && ls[1] < 0 && ls[2] < 0) {
            // Chroma planes of 4:2:0 have half the rows, rounded up: a height of 5 has 3 chroma
            // rows.
            int ch = AV_CEIL_RSHIFT(frame->height, 1);
            return SDL_UpdateYUVTexture(tex, nullptr, frame->data[0] + ls[0] * (frame->height - 1), -ls[0],
                                        frame->data[1] + ls[1] * (ch - 1), -ls[1], frame->data[2] + ls[2] * (ch - 1),
                                        -ls[2]);
        }
        av_log(nullptr, AV_LOG_ERROR, "Mixed negative and positive linesizes are not supported.\n");
        return -1;
    }
    if (frame->linesize[0] < 0)
        return SDL_UpdateTexture(tex, nullptr, frame->data[0] + frame->linesize[0] * (frame->height - 1),
                                 -frame->linesize[0]);
    return SDL_UpdateTexture(tex, nullptr, frame->data[0], frame->linesize[0]);
}

// Fills the part of the rectangle that lies inside clip, using the current draw colour, and
// nothing when they do not overlap. This cuts the checkerboard tiles at the picture's right and
// bottom edges.
void fill_rect_clipped(const SDL_Rect &clip, int x, int y, int w, int h)
{
    SDL_Rect r = {x, y, w, h}, out;
    if (SDL_IntersectRect(&clip, &r, &out))
        SDL_RenderFillRect(player.renderer, &out);
}

// Paints what shows through a picture with alpha, so it must run after the upload has set up the
// texture and before the picture is copied. Textures that do not blend cover the area anyway and
// are skipped.
void draw_background(VideoState *is)
{
    const SDL_Rect &rect = is->picture_rect;
    SDL_BlendMode mode;
    if (SDL_GetTextureBlendMode(is->picture_texture, &mode) < 0 || mode != SDL_BLENDMODE_BLEND)
        return;
    if (is->background_mode == 1) {
        if (rect.w && rect.h) {
            const uint8_t *c = is->background_colour;
            SDL_SetRenderDrawColor(player.renderer, c[0], c[1], c[2], c[3]);
            SDL_RenderFillRect(player.renderer, &rect);
        }
    } else if (is->background_mode == 2) {
        // With blending off the copy ignores alpha and no backdrop is needed. The setting stays on
        // the texture, so later calls return at the check above until the texture is made again.
        SDL_SetTextureBlendMode(is->picture_texture, SDL_BLENDMODE_NONE);
    } else {
        const int sq = 64;
        SDL_SetRenderDrawColor(player.renderer, 237, 237, 237, 255);
        SDL_RenderFillRect(player.renderer, &rect);
        SDL_SetRenderDrawColor(player.renderer, 222, 222, 222, 255);
        // The checkerboard comes from overlapping fills: every second column and every second row
        // turn dark, then the tiles where both meet turn light again. Counting tiles from 0, (1,0)
        // and (0,1) end up dark, while (0,0) and (1,1) are light.
        for (int x = rect.x + sq; x < rect.x + rect.w; x += 2 * sq)
            fill_rect_clipped(rect, x, rect.y, sq, rect.h);
        for (int y = rect.y + sq; y < rect.y + rect.h; y += 2 * sq)
            fill_rect_clipped(rect, rect.x, y, rect.w, sq);
        SDL_SetRenderDrawColor(player.renderer, 237, 237, 237, 255);
        for (int x = rect.x + sq; x < rect.x + rect.w; x += 2 * sq)
            for (int y = rect.y + sq; y < rect.y + rect.h; y += 2 * sq)
                fill_rect_clipped(rect, x, y, sq, sq);
    }
}

// Draws the frame last taken from the video queue, with the current subtitle over it if its time
// has come. refresh_video advances the queue before drawing, so the last shown frame is the one
// now due. Pixels are uploaded once per frame; a redraw only copies the textures again.
void draw_picture(VideoState *is)
{
    QueuedFrame *vp = frameq_last_shown(&is->frames_video);
    QueuedFrame *sp = nullptr;
    fit_display_rect(&is->picture_rect, is->origin_x, is->origin_y, is->width, is->height, vp->width, vp->height,
                     vp->sample_aspect);
    if (player.vk_renderer) {
        player.vk_renderer->renderer_display(player.vk_renderer, vp->frame, &is->picture_rect);
        return;
    }

    if (is->subtitle_stream && frameq_remaining(&is->frames_subtitle) > 0) {
        sp = frameq_current(&is->frames_subtitle);
        // Display times in the subtitle are milliseconds relative to its pts. A frame whose pts is
        // NaN fails this test and is drawn without a subtitle.
        if (vp->pts >= sp->pts + double(sp->subtitle.start_display_time) / 1000) {
            if (!sp->uploaded) {
                // A subtitle without a canvas size takes the picture's. The whole subtitle texture
                // is later stretched over the picture rectangle, so the two sizes may differ.
                if (!sp->width || !sp->height) {
                    sp->width = vp->width;
                    sp->height = vp->height;
                }
                if (ensure_texture(&is->subtitle_texture, SDL_PIXELFORMAT_ARGB8888, sp->width, sp->height,
                                   SDL_BLENDMODE_BLEND, 1) < 0)
                    return;
                for (unsigned i = 0; i < sp->subtitle.num_rects; i++) {
                    AVSubtitleRect *sub_rect = sp->subtitle.rects[i];
                    // Each rectangle is clamped to the canvas so that the texture lock stays
                    // inside it. Position comes first because the size limits depend on it. The
                    // clamped values are kept in the subtitle, and expire_subtitles clears the
                    // same areas by them.
                    sub_rect->x = av_clip(sub_rect->x, 0, sp->width);
                    sub_rect->y = av_clip(sub_rect->y, 0, sp->height);
                    sub_rect->w = av_clip(sub_rect->w, 0, sp->width - sub_rect->x);
                    sub_rect->h = av_clip(sub_rect->h, 0, sp->height - sub_rect->y);
                    if (!sub_rect->w || !sub_rect->h)
                        continue;
                    // The scaler does not resize; it turns palette indexes into 32-bit colour. The
                    // cached context is reused while the rectangle size stays the same.
                    is->subtitle_scaler =
                        sws_getCachedContext(is->subtitle_scaler, sub_rect->w, sub_rect->h, AV_PIX_FMT_PAL8,
                                             sub_rect->w, sub_rect->h, AV_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
                    if (!is->subtitle_scaler) {
                        av_log(nullptr, AV_LOG_FATAL, "Cannot initialize the conversion context\n");
                        return;
                    }
                    uint8_t *pixels[4] = {};
                    int pitch[4] = {};
                    SDL_Rect r = {sub_rect->x, sub_rect->y, sub_rect->w, sub_rect->h};
                    if (!SDL_LockTexture(is->subtitle_texture, &r, reinterpret_cast<void **>(pixels), pitch)) {
                        sws_scale(is->subtitle_scaler, sub_rect->data, sub_rect->linesize, 0, sub_rect->h, pixels,
                                  pitch);
                        SDL_UnlockTexture(is->subtitle_texture);
                    }
                }
                sp->uploaded = 1;
            }
        } else {
            sp = nullptr;
        }
    }

    SDL_YUV_CONVERSION_MODE mode = choose_yuv_conversion(vp->frame);
    // This SDL setting is global and must be in place before the texture is made and drawn. It
    // goes back to automatic after the picture copy and on a failed upload, so it does not affect
    // other textures.
    SDL_SetYUVConversionMode(mode);
    if (!vp->uploaded) {
        if (upload_picture(is, vp->frame, mode) < 0) {
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);
            return;
        }
        vp->uploaded = 1;
        vp->flip_vertical = vp->frame->linesize[0] < 0;
    }
    draw_background(is);
    // The plain copy takes the renderer's fast path; the flipping one only when needed.
    if (vp->flip_vertical)
        SDL_RenderCopyEx(player.renderer, is->picture_texture, nullptr, &is->picture_rect, 0, nullptr,
                         SDL_FLIP_VERTICAL);
    else
        SDL_RenderCopy(player.renderer, is->picture_texture, nullptr, &is->picture_rect);
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);
    if (sp)
        SDL_RenderCopy(player.renderer, is->subtitle_texture, nullptr, &is->picture_rect);
}

// Output values per channel: n + 1, rounded up so that each channel's output
// starts aligned for the transform's vector stores.
int rdft_channel_stride(int nb_freq)
{
    // With 512 bands, 513 output values round up to 520.
    return FFALIGN(nb_freq + 1, 8);
}

int mod_ring(int a)
{
    return a < 0 ? a % SAMPLE_RING_SIZE + SAMPLE_RING_SIZE : a % SAMPLE_RING_SIZE;
}

// Draws either the waveform or one new column of a scrolling spectrum from the ring of recent
// samples. ring_lock is held from the choice of the start position to the end, so that position
// and the samples stay consistent.
void draw_audio_visualisation(VideoState *is)
{
    const int channels = is->audio_device_format.layout.nb_channels;
    if (channels <= 0 || is->height <= 0 || is->width <= 0)
        return;
    // Finds the smallest power of two that is at least twice the height. Half of it is then no
    // less than the height, giving every row its own band: height 480 gives 1024 input samples and
    // 512 bands.
    int rdft_bits = 1;
    while ((1 << rdft_bits) < 2 * is->height)
        rdft_bits++;
    const int nb_freq = 1 << (rdft_bits - 1);
    std::lock_guard ring(is->ring_lock);
    int i_start;
    if (!is->is_paused) {
        int data_used = is->show_mode == SHOW_MODE_WAVES ? is->width : 2 * nb_freq;
        int n = 2 * channels;
        // Samples are 16-bit, so this turns the unplayed bytes into sample frames, one value per
        // channel each.
        int delay = is->audio_unplayed_bytes / n;
        if (player.audio_callback_time) {
            int64_t elapsed = av_gettime_relative() - player.audio_callback_time;
            // Playback has moved on since the audio callback ran, so the frames played meanwhile
            // are taken off. At 48000 Hz, 10 ms is 480 frames.
            delay -= int(elapsed * is->audio_device_format.rate / 1000000);
        }
        // The start moves further back, and at least data_used frames behind the write position,
        // so that a full display's worth of samples follows it.
        delay += 2 * data_used;
        if (delay < data_used)
            delay = data_used;
        i_start = mod_ring(is->sample_ring_pos - delay * channels);
        if (is->show_mode == SHOW_MODE_WAVES) {
            int h = INT_MIN;
            // Looks back over up to 1000 values for a place where the signal changes sign, and
            // keeps the one with the largest fall from a to d. Starting each trace at a similar
            // point of the wave keeps a steady tone from jumping about. Without a sign change, the
            // start stays as computed.
            for (int i = 0; i < 1000; i += channels) {
                int idx = mod_ring(i_start - i);
                int a = is->sample_ring[idx];
                int b = is->sample_ring[mod_ring(idx + 4 * channels)];
                int c = is->sample_ring[mod_ring(idx + 5 * channels)];
                int d = is->sample_ring[mod_ring(idx + 9 * channels)];
                int score = a - d;
                if (h < score && (b ^ c) < 0) {
                    h = score;
                    i_start = idx;
                }
            }
        }
        // Kept so that a redraw while paused starts at the same sample and shows the same picture.
        is->last_wave_start = i_start;
    } else {
        i_start = is->last_wave_start;
    }

    if (is->show_mode == SHOW_MODE_WAVES) {
        SDL_SetRenderDrawColor(player.renderer, 255, 255, 255, 255);
        int h = is->height / channels;
        // A full-scale sample reaches 45% of the channel's band, leaving a gap to its neighbours.
        // With height 480 and two channels, h is 240 and h2 is 108, so a sample of 16384 gives a
        // bar of 54 pixels.
        int h2 = (h * 9) / 20;
        for (int ch = 0; ch < channels; ch++) {
            int i = mod_ring(i_start + ch);
            int y1 = is->origin_y + ch * h + (h / 2);
            for (int x = 0; x < is->width; x++) {
                int y = (is->sample_ring[i] * h2) >> 15;
                SDL_Rect bar = {is->origin_x + x, y < 0 ? y1 + y : y1, 1, y < 0 ? -y : y};
                if (y)
                    SDL_RenderFillRect(player.renderer, &bar);
                i = mod_ring(i + channels);
            }
        }
        SDL_SetRenderDrawColor(player.renderer, 0, 0, 255, 255);
        for (int ch = 1; ch < channels; ch++) {
            SDL_Rect r = {is->origin_x, is->origin_y + ch * h, is->width, 1};
            SDL_RenderFillRect(player.renderer, &r);
        }
        return;
    }

    if (ensure_texture(&is->visual_texture, SDL_PIXELFORMAT_ARGB8888, is->width, is->height, SDL_BLENDMODE_NONE,
                       1) < 0)
        return;
    // The spectrum is written like a sweep: past the right edge it starts over at the left and
    // overwrites old columns.
    if (is->rdft_column >= is->width)
        is->rdft_column = 0;
    const int shown = FFMIN(channels, 2);
    // The transform size changes only when the height crosses a power-of-two step. Both buffers
    // have room for two channels even for mono, so a later change in channel count needs no new
    // ones.
    if (rdft_bits != is->rdft_size_log2) {
        av_tx_uninit(&is->rdft_ctx);
        av_freep(&is->rdft_input);
        av_freep(&is->rdft_output);
        is->rdft_size_log2 = rdft_bits;
        float scale = 1.0f;
        is->rdft_input = static_cast<float *>(av_malloc_array(size_t(nb_freq) * 4, sizeof(float)));
        is->rdft_output = static_cast<AVComplexFloat *>(
            av_malloc_array(size_t(rdft_channel_stride(nb_freq)) * 2, sizeof(AVComplexFloat)));
        if (!is->rdft_input || !is->rdft_output ||
            av_tx_init(&is->rdft_ctx, &is->rdft_run, AV_TX_FLOAT_RDFT, 0, 1 << rdft_bits, &scale, 0) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to allocate buffers for RDFT, switching to waves display\n");
            is->show_mode = SHOW_MODE_WAVES;
            return;
        }
    }
    AVComplexFloat *data[2];
    for (int ch = 0; ch < shown; ch++) {
        float *in = is->rdft_input + 2 * nb_freq * ch;
        data[ch] = is->rdft_output + rdft_channel_stride(nb_freq) * ch;
        int i = mod_ring(i_start + ch);
        for (int x = 0; x < 2 * nb_freq; x++) {
            // Weights the samples by a parabola that is 0 at the start and 1 in the middle, which
            // softens the cut edges that would smear the spectrum. With 512 bands, sample 256 has
            // w = -0.5 and weight 0.75.
            double w = (x - nb_freq) * (1.0 / nb_freq);
            in[x] = float(is->sample_ring[i] * (1.0 - w * w));
            i = mod_ring(i + channels);
        }
        is->rdft_run(is->rdft_ctx, data[ch], in, sizeof(float));
        // The first output is purely real, so its free imaginary part takes the real value of the
        // last band, nb_freq. The bottom row therefore combines the lowest and the highest
        // frequency.
        data[ch][0].im = data[ch][nb_freq].re;
        data[ch][nb_freq].re = 0;
    }
    SDL_Rect rect = {is->rdft_column + is->origin_x, is->origin_y, 1, is->height};
    uint32_t *pixels;
    int pitch;
    if (!SDL_LockTexture(is->visual_texture, &rect, reinterpret_cast<void **>(&pixels), &pitch)) {
        // The pitch comes in bytes and is turned into 4-byte pixels. Writing starts just past the
        // last row and moves up, which puts low frequencies at the bottom.
        pitch >>= 2;
        pixels += pitch * is->height;
        for (int y = 0; y < is->height; y++) {
            double w = 1 / std::sqrt(nb_freq);
            // The square root compresses the range so that weak bands stay visible. The first
            // channel goes to red, the second to green and their mean to blue, so mono comes out
            // grey. Capping at 255 keeps a value from spilling into the next colour's byte.
            int a = int(std::sqrt(w * std::hypot(data[0][y].re, data[0][y].im)));
            int b = shown == 2 ? int(std::sqrt(w * std::hypot(data[1][y].re, data[1][y].im))) : a;
            a = FFMIN(a, 255);
            b = FFMIN(b, 255);
            pixels -= pitch;
            *pixels = uint32_t((a << 16) + (b << 8) + ((a + b) >> 1));
        }
        SDL_UnlockTexture(is->visual_texture);
    }
    SDL_RenderCopy(player.renderer, is->visual_texture, nullptr, nullptr);
    // While paused the same column is redrawn, so the sweep stands still.
    if (!is->is_paused)
        is->rdft_column++;
}

// Sizes, titles and shows the window, preferring the requested size to the default one. It also
// fills in is->width and is->height, which draw_display tests to see whether this has been done
// and the drawing code uses for layout.
void show_window(VideoState *is)
{
    int w = player.requested_width ? player.requested_width.load() : player.default_width.load();
    int h = player.requested_height ? player.requested_height.load() : player.default_height.load();
    const char *title = player.window_title ? player.window_title : player.input_name;
    SDL_SetWindowTitle(player.window, title);
    SDL_SetWindowSize(player.window, w, h);
    SDL_SetWindowPosition(player.window, player.window_left, player.window_top);
    if (player.full_screen)
        SDL_SetWindowFullscreen(player.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_ShowWindow(player.window);
    is->width = w;
    is->height = h;
}

// Removes subtitles from the head of the queue until one is still valid. One goes when its serial
// is outdated, its end has passed or the next one has started. With pts 10 and an end of 5000 ms
// it lasts to 15, but a successor starting at 12 ends it there.
void expire_subtitles(VideoState *is)
{
    while (frameq_remaining(&is->frames_subtitle) > 0) {
        QueuedFrame *sp = frameq_current(&is->frames_subtitle);
        QueuedFrame *sp2 = frameq_remaining(&is->frames_subtitle) > 1 ? frameq_following(&is->frames_subtitle) : nullptr;
        double video_value;
        {
            std::lock_guard lock(is->clock_video.lock);
            video_value = is->clock_video.value;
        }
        if (sp->serial != is->packets_subtitle.serial ||
            video_value > sp->pts + double(sp->subtitle.end_display_time) / 1000 ||
            (sp2 && video_value > sp2->pts + double(sp2->subtitle.start_display_time) / 1000)) {
            // The next subtitle may reuse the texture without clearing it, so the areas this one
            // drew are zeroed, which makes them transparent again. One that was never uploaded
            // left nothing behind.
            if (sp->uploaded && is->subtitle_texture) {
                for (unsigned i = 0; i < sp->subtitle.num_rects; i++) {
                    AVSubtitleRect *sub_rect = sp->subtitle.rects[i];
                    uint8_t *pixels;
                    int pitch;
                    SDL_Rect r = {sub_rect->x, sub_rect->y, sub_rect->w, sub_rect->h};
                    if (r.w <= 0 || r.h <= 0)
                        continue;
                    if (!SDL_LockTexture(is->subtitle_texture, &r, reinterpret_cast<void **>(&pixels), &pitch)) {
                        for (int j = 0; j < sub_rect->h; j++, pixels += pitch)
                            std::memset(pixels, 0, size_t(sub_rect->w) << 2);
                        SDL_UnlockTexture(is->subtitle_texture);
                    }
                }
            }
            frameq_advance(&is->frames_subtitle);
        } else {
            break;
        }
    }
}

// Prints clock, sync difference, drop count and queue sizes at most once per 30 ms. The ending
// carriage return lets each line overwrite the last one on a terminal.
void print_status_line(VideoState *is)
{
    int64_t now = av_gettime_relative();
    if (player.last_status_time && now - player.last_status_time < 30000)
        return;
    int64_t abytes = 0, vbytes = 0, sbytes = 0;
    bool audio = is->audio_stream, video = is->video_stream;
    if (audio)
        pktq_sizes(&is->packets_audio, nullptr, &abytes, nullptr);
    if (video)
        pktq_sizes(&is->packets_video, nullptr, &vbytes, nullptr);
    if (is->subtitle_stream)
        pktq_sizes(&is->packets_subtitle, nullptr, &sbytes, nullptr);
    double av_diff = 0;
    const char *label = "   ";
    // With both streams the difference is audio minus video; with one, it is measured against the
    // master clock.
    if (audio && video) {
        av_diff = clock_read(&is->clock_audio) - clock_read(&is->clock_video);
        label = "A-V";
    } else if (video) {
        av_diff = master_clock_value(is) - clock_read(&is->clock_video);
        label = "M-V";
    } else if (audio) {
        av_diff = master_clock_value(is) - clock_read(&is->clock_audio);
        label = "M-A";
    }
    char buf[256];
    snprintf(buf, sizeof(buf), "%7.2f %s:%7.3f fd=%4d aq=%5dKB vq=%5dKB sq=%5dB \r", master_clock_value(is), label,
             av_diff, is->early_drops + is->late_drops, int(abytes / 1024), int(vbytes / 1024), int(sbytes));
    // At a log level below info av_log would swallow the line, so a show_status of exactly 1
    // writes to stderr directly. Other values follow the log level.
    if (player.show_status == 1 && av_log_get_level() < AV_LOG_INFO)
        fprintf(stderr, "%s", buf);
    else
        av_log(nullptr, AV_LOG_INFO, "%s", buf);
    fflush(stderr);
    player.last_status_time = now;
}

} // namespace

// Redraws the whole window. The window is shown first if no size is set yet, because the layout
// needs it. A waves or spectrum mode without an audio stream falls back to the picture.
void draw_display(VideoState *is)
{
    if (!is->width)
        show_window(is);
    if (player.vk_renderer) {
        // The renderer object draws and presents pictures itself.
        if (is->video_stream)
            draw_picture(is);
        return;
    }
    SDL_SetRenderDrawColor(player.renderer, 0, 0, 0, 255);
    SDL_RenderClear(player.renderer);
    if (is->audio_stream && is->show_mode != SHOW_MODE_VIDEO)
        draw_audio_visualisation(is);
    else if (is->video_stream)
        draw_picture(is);
    SDL_RenderPresent(player.renderer);
}

// Runs one refresh step: draws what is due and lowers *remaining_time, in seconds, to the wait
// until the next event. The caller sets the longest wait beforehand, since the value is only ever
// reduced here.
void refresh_video(VideoState *is, double *remaining_time)
{
    double time;
    if (!is->is_paused && master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK && is->is_realtime)
        tune_external_clock(is);

    if (!player.display_disable && is->show_mode != SHOW_MODE_VIDEO && is->audio_stream) {
        time = player_now();
        if (is->refresh_forced || is->last_visual_time + player.visual_interval < time) {
            draw_display(is);
            is->last_visual_time = time;
        }
        *remaining_time = FFMIN(*remaining_time, is->last_visual_time + player.visual_interval - time);
    }

    if (is->video_stream) {
    retry:
        if (frameq_remaining(&is->frames_video) == 0) {
            // nothing to do
        } else {
            QueuedFrame *lastvp = frameq_last_shown(&is->frames_video);
            QueuedFrame *vp = frameq_current(&is->frames_video);
            // Frames from an earlier packet serial are outdated, so they are dropped without being
            // shown or timed.
            if (vp->serial != is->packets_video.serial) {
                frameq_advance(&is->frames_video);
                goto retry;
            }
            // The first frame of a new serial has no meaningful distance to the one before it, so
            // timing restarts from now.
            if (lastvp->serial != vp->serial)
                is->picture_timer = player_now();
            if (is->is_paused)
                goto display;
            double last_duration = frame_display_duration(is, lastvp, vp);
            double delay = target_frame_delay(is, last_duration);
            time = player_now();
            // Too early for the next frame: the wait is shortened and the old frame stays. With
            // the timer at 10.00, a delay of 0.04 and the time at 10.03, 0.01 remains.
            if (time < is->picture_timer + delay) {
                *remaining_time = FFMIN(is->picture_timer + delay - time, *remaining_time);
                goto display;
            }
            // The timer advances by the planned delay and not to the current time, so small
            // wake-up delays do not add up. Only when it lags by more than the threshold is it set
            // to now, which avoids a rush of frames to catch up.
            is->picture_timer = is->picture_timer + delay;
            if (delay > 0 && time - is->picture_timer > AV_SYNC_THRESHOLD_MAX)
                is->picture_timer = time;

            SDL_LockMutex(is->frames_video.mutex);
            // A frame without a timestamp leaves the clocks as they were.
            if (!std::isnan(vp->pts)) {
                clock_set(&is->clock_video, vp->pts, vp->serial);
                clock_follow(&is->clock_external, &is->clock_video);
            }
            SDL_UnlockMutex(is->frames_video.mutex);

            if (frameq_remaining(&is->frames_video) > 1) {
                QueuedFrame *nextvp = frameq_following(&is->frames_video);
                double duration = frame_display_duration(is, vp, nextvp);
                // A frame whose display time is already over is skipped, but only if another waits
                // behind it, so there is still one to show. A positive framedrop allows this in
                // every sync mode, a negative one only when video is not the master. Stepping
                // shows each frame.
                if (!is->step_mode &&
                    (player.framedrop > 0 || (player.framedrop && master_sync_type(is) != AV_SYNC_VIDEO_MASTER)) &&
                    time > is->picture_timer + duration) {
                    is->late_drops++;
                    frameq_advance(&is->frames_video);
                    goto retry;
                }
            }
            if (is->subtitle_stream)
                expire_subtitles(is);
            // Advancing turns vp into the last shown frame, which is what draw_picture reads; it
            // must come before the drawing below.
            frameq_advance(&is->frames_video);
            is->refresh_forced = 1;
            // Stepping lets one frame through and then pauses again.
            if (is->step_mode && !is->is_paused)
                toggle_pause_state(is);
        }
    display:
        // Also reached when paused or too early, where a forced refresh redraws the frame already
        // on screen. Before the first frame has been shown there is nothing to draw.
        if (!player.display_disable && is->refresh_forced && is->show_mode == SHOW_MODE_VIDEO &&
            frameq_shown(&is->frames_video))
            draw_display(is);
    }
    // Cleared after both drawing branches have tested it, so one request causes a redraw in this
    // call only.
    is->refresh_forced = 0;
    if (player.show_status)
        print_status_line(is);
}
