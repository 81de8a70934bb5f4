// testmedia --grid: a HEIF still image made of a grid of solid-colour tiles.
#pragma once

#include "clikit/media_libs.h"

#include <string>

namespace test_support {

struct GridSettings {
    int columns = 2, rows = 2;
    int tile_width = 64, tile_height = 64;
    int width = 128, height = 128;        // the grid's output size (at most the tiles' extent)
    int rotation = 0;                     // degrees anticlockwise, a multiple of 90 (irot); 0 = none
};

// The colour of tile i (raster order), full-range RGB.
void grid_tile_rgb(int i, uint8_t rgb[3]);

// The whole file into *file. 0 or a negative library error.
int write_heif_grid(const GridSettings &g, std::string *file);

} // namespace test_support
