// The payload: the unpacked kernel image compressed as one LZMA stream in
// the 13-byte-header layout (properties 0x5D, dictionary 64 MiB, size not
// given, closed by the end marker), then the unpacked length as a u32.
#pragma once
#include <vector>

#include "types.h"

struct packed_payload {
    std::vector<u8> bytes;   // stream and trailer: payload_input_length bytes
    u32 output_length = 0;   // payload_output_length
    // The most the decoder's output ever runs ahead of its input: the
    // largest (bytes written - bytes read) at any moment of decoding this
    // stream, measured by decoding it with its input handed over one byte
    // at a time.
    u32 decode_lead = 0;
};

packed_payload pack_payload(const std::vector<u8>& unpacked);
