// vidra: the records the converter's stages share, and the functions one stage
// file calls in another. Declarations are grouped by the file that defines them.
// Every record the media libraries log through or set options on starts with
// its `const AVClass *` and is followed by a standard-layout check; every field
// that another thread reads while the scheduler runs says which thread writes it.
#pragma once

#include "clikit/cmdutils.h"
#include "clikit/media_libs.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

// ---------------------------------------------------------------------------
// vidra_opt.cpp, vidra_opt_*.cpp: option contexts, option table, driver
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra.cpp: main flow, signals, keyboard, packet and frame private data
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_hw.cpp: hardware devices
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_demux.cpp: input files, input streams, input stream groups
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_dec.cpp: decoders
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_filter*.cpp: filtergraphs
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_enc.cpp: encoders, statistics
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_mux_init.cpp, vidra_mux.cpp: output files and streams, muxing, progress
// ---------------------------------------------------------------------------
