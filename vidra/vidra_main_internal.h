// vidra main flow: what the files of the main side share among themselves
// (signals and keyboard in vidra_main_term.cpp, benchmark times in
// vidra_main_data.cpp, the stream mapping in vidra_main_mapping.cpp) and
// what their tests call.
#pragma once

#include "vidra/vidra_core.h"

#include <atomic>
#include <string>

// ---- vidra_main_term.cpp ---------------------------------------------------

// Signal state: written by the signal handler, read everywhere.
extern std::atomic<int> received_sigterm;     // last signal number
extern std::atomic<int> received_nb_signals;  // signals received so far
extern std::atomic<int> transcode_init_done;  // 1 just before the scheduler is launched
extern std::atomic<int> main_finished;        // 1 just before the scheduler is freed
static_assert(std::atomic<int>::is_always_lock_free);

// The callback of int_cb.
int decode_interrupt_cb(void *opaque);

// Keyboard check, at most once every 100 ms: 0, or AVERROR_EXIT after "q".
// Reads standard input only when it is a terminal in the foreground or a
// pipe or socket with bytes waiting.
int check_keyboard_interaction(int64_t cur_time);
// Forgets what standard input was found to be and the last poll time (tests).
void keyboard_reset_for_tests();

// ---- vidra_main_data.cpp ---------------------------------------------------

// Monotonic real time and the process's user and system CPU time, in
// microseconds.
struct ProcessTimes {
    int64_t real_usec;
    int64_t user_usec;
    int64_t sys_usec;
};
ProcessTimes current_process_times();

// ---- vidra_main_mapping.cpp ------------------------------------------------

// "Stream mapping:" and one line per complex-filtergraph input fed by an
// input stream and per output stream, from the two readers below.
void print_stream_mapping();

// The text of the mapping lines (without the "Stream mapping:" head).
std::string stream_mapping_text(const InputStreamMapping *inputs, int nb_inputs,
                                const OutputStreamMapping *outputs, int nb_outputs,
                                int nb_complex_graphs);
