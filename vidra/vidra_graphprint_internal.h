// vidra execution-graph printer: the embedded page resources
// (vidra_resources.cpp and the generated vidra_resources_data.cpp) and the
// printer's own entry points, for vidra_graphprint.cpp and its tests.
#pragma once

#include "vidra/vidra_core.h"

#include <cstddef>
#include <string>

// ---- vidra_resources.cpp ----------------------------------------------------

// One page resource, gzipped into the program at build time (generated
// vidra_resources_data.cpp); the index in the table is the resource id.
struct EmbeddedResource {
    const char *name;            // "graph.css", "graph.html"
    const unsigned char *data;   // gzip data
    unsigned size;               // bytes of gzip data
    unsigned text_size;          // bytes of text
};
extern const EmbeddedResource vidra_embedded_resources[];
extern const int vidra_nb_embedded_resources;
inline constexpr int RESOURCE_GRAPH_CSS = 0;
inline constexpr int RESOURCE_GRAPH_HTML = 1;
// Largest text an embedded resource may have: the inflate buffer is one byte
// more, for the terminating zero (the build refuses larger resources).
inline constexpr int RESOURCE_MAX_TEXT = 65534;

// The text of resource id, inflated on first use and cached until
// resource_cache_release; null when it cannot be had (logged). Any thread.
const char *resource_get(int id);
void resource_cache_release();
// Inflates one complete gzip stream into a zero-terminated text of at most
// RESOURCE_MAX_TEXT bytes (*out, av_malloc'd). 0, or a negative code when the
// data is damaged, truncated or too large (logged on the "ResourceManager"
// class; *out stays null).
int resource_inflate(const unsigned char *gz, size_t size, char **out);

// ---- vidra_graphprint.cpp ---------------------------------------------------

// The whole execution graph, written as -print_graphs/-print_graphs_file
// ask. 0 or a negative code. Main thread, after the scheduler stopped.
int print_execution_graph(FilterGraph **graphs, int nb_graphs, InputFile **ifiles, int nb_ifiles,
                          OutputFile **ofiles, int nb_ofiles);
// The file extension of a URL as the graph shows it ("" when none).
std::string url_file_extension(const char *url);
