// The LZMA stream decoder that writes straight into the output area, which
// is also its dictionary.
#pragma once
#include "types.h"
#include "unpack.h"

inline constexpr i32 input_chunk_size = 0x10000;

struct range_decoder {
    i32 (*fill)(u8* buffer, i32 size);
    const u8* next;
    const u8* buffer;
    const u8* buffer_end;
    i32 buffer_size;
    u32 code;
    u32 range;
    u32 bound;
    error_routine report_error;
};
static_assert(sizeof(range_decoder) == 36);

i32 no_more_input(u8* buffer, i32 size);
void refill_input(range_decoder* decoder);
u32 decode_bit(range_decoder* decoder, u16* probability, u32* symbol);

// Decodes the stream that `decoder` reads into output. Returns 0 on success
// (end marker, or the given size reached) and -1 on a failure, after any
// message went to the decoder's error routine. `output_capacity` bounds every
// write: a stream that would write at or past output + output_capacity is
// corrupt. `produced` receives the number of bytes written.
int lzma_decode(range_decoder* decoder, u8* output, u32 output_capacity, u32* produced);
