/* The audio decoders, compiled once: stb_vorbis for Ogg Vorbis, then
 * miniaudio, which uses it. */
#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
#undef STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>
