// The image's build words and payload, as host tests set them.
#pragma once
#include <vector>

#include "unpack/image_constants.h"

namespace fake_image {
// Words default to 0; the payload to empty.
image_build_words& words();
// Points payload_bytes() at the given bytes and sets payload_input_length
// to their size.
void set_payload(const std::vector<u8>& bytes);
// Where loader_code_start() says the loader's code begins; by default at
// the top of the address space, above every output area.
void set_loader_code_start(const u8* start);
void reset();
}  // namespace fake_image
