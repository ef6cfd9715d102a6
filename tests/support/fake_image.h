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
void reset();
}  // namespace fake_image
