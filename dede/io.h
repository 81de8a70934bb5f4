// Raw console input for the composer's transport keys, and the small text
// helpers of the console. The console is switched to single, unechoed key
// presses by term_init and given back by term_exit, which also runs at
// program exit and from abnormal_exit_handler before a crash signal ends the
// program. None of these functions takes a lock: they run on the main thread.
#pragma once

#include <cstdint>

// 1 while standard input is in raw mode (or raw mode was asked for without a
// console), else 0.
extern int32_t mode;

// Enters raw mode on standard input: line input and echo off, every other
// flag of the saved mode kept (Ctrl-C still raises the interrupt signal).
// Registers term_exit for program exit once.
void term_init();

// One key without blocking: the byte read, sign-extended (255 gives -1), when
// a key is pending; otherwise waits 40 milliseconds and gives 0. End of input
// and read errors also wait and give 0, so a caller's loop never spins.
int term_read();

// Gives back the console mode saved by term_init; only while mode is 1.
// Async-signal-safe.
void term_exit();

// Crash-signal handler: restores the console, resets the signal to its
// default action and raises it again.
extern "C" void abnormal_exit_handler(int sig);

// Enters raw mode, reads one key like term_read (skipping bytes 255) and
// leaves raw mode again. 0 when nothing was pending.
int get_keypress();

// Prints the text (or "Press any key to continue: "), waits for a key press
// and prints two line ends.
void wait_for_any_key(const char *message);

// Writes the bell character to standard output.
void beep();

// Cuts a trailing line feed, and a carriage return before it.
char *chomp(char *input);

// Removes leading and trailing white space in place; gives the text.
char *trim(char *input);

// Cuts the text at its last double quote and drops a leading one.
char *strip_quotes(char *input);

// Stores the default in *output, then reads a line of at most 131 characters
// from standard input; a non-empty line replaces it by its integer value.
// Gives output, or nullptr at end of input.
int *get_int(int *output, int use);
