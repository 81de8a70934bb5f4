// A fuzzing finding kept as a fixture: a 20-byte MPEG-4 visual-object header
// whose colour description gives matrix coefficients of 216 (the colour
// space's names end at 17), and the same colour description spliced into a
// stream from the libraries' own encoder, so that it reaches every decoded
// frame.
#pragma once

#include <string>

namespace test_support {

// The header as the fuzzer found it (a visual object sequence start, the
// visual object with its colour description, then the starts of a video
// object, a video object layer and a picture).
inline std::string colour_finding_header()
{
    static const unsigned char bytes[] = {0x00, 0x00, 0x01, 0xb5, 0x81, 0x1f, 0xf3, 0x0c, 0x76, 0x00,
                                          0x00, 0x01, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x01, 0xb6};
    return std::string(reinterpret_cast<const char *>(bytes), sizeof(bytes));
}

// An elementary MPEG-4 stream with its visual object (which the encoder
// writes without a colour description) replaced by the found one; empty when
// the stream has no visual object.
inline std::string splice_colour_finding(std::string stream)
{
    const std::string object("\x00\x00\x01\xb5", 4);
    size_t at = stream.find(object);
    if (at == std::string::npos)
        return {};
    size_t next = stream.find(std::string("\x00\x00\x01", 3), at + object.size());
    if (next == std::string::npos)
        return {};
    stream.replace(at, next - at, colour_finding_header().substr(0, 9));
    return stream;
}

} // namespace test_support
