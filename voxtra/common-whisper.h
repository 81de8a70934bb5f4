// Audio input of the transcriber: files or standard input decoded to the
// 16 kHz float samples the recogniser takes, and the two time conversions
// shared by the console printer and the transcript writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Sample rate of everything read_audio_data returns.
constexpr int WHISPER_AUDIO_RATE = 16000;

// Decodes `fname` ("-" is standard input; a string that is no openable file
// is tried as encoded audio bytes) to 16 kHz mono floats in `pcmf32`. With
// `stereo`, two channels are decoded: `pcmf32` gets their sum and
// `pcmf32s` the two channels apart. Prints one line and returns false on
// failure.
bool read_audio_data(const std::string &fname, std::vector<float> &pcmf32,
                     std::vector<std::vector<float>> &pcmf32s, bool stereo);

// A time in hundredths of a second as "HH:MM:SS.mmm" (comma: "HH:MM:SS,mmm").
// Negative times are shown as 0.
std::string to_timestamp(int64_t t, bool comma = false);

// The sample index of a time in hundredths of a second, within [0, n_samples - 1]
// (0 for an empty signal).
int timestamp_to_sample(int64_t t, int n_samples, int whisper_sample_rate);

// Writes `text` to `path` and runs `command` with the voice number and that
// path as its two arguments (no shell). False when the file cannot be
// written or the command does not succeed.
bool speak_with_file(const std::string &command, const std::string &text, const std::string &path,
                     int voice_id);
