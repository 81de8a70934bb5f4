// Building the composer's edit and its profile, with a clear refusal of what
// cannot be made. The framework's argument-list producer leaves out a clip,
// filter or transition that it cannot make, and mlt_profile_init falls back
// to the default for a name it does not know; both would render a different
// film than the one asked for, so the driver stops on them instead.
#pragma once

#include <framework/mlt.h>

// Builds the edit's producer from the argument list (args: argv from its
// first argument on, null-terminated) with the repository's "dede" service.
// Every clip, filter and transition that the arguments name must be made:
// for each that cannot be, a line on standard error names it (after the
// framework's own message, when it prints one) and the result is null, as it
// is when the framework gives no producer. Runs on the main thread before any
// consumer has started.
mlt_producer build_edit(mlt_profile profile, char **args);

// Disconnects the edit from a consumer it made itself and closes it.
void close_edit(mlt_producer edit);

// Whether mlt_profile_init finds a profile of this name (in the profile list
// or as a profile file) rather than falling back to the default.
bool profile_exists(const char *name);
