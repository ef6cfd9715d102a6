#include "support/fake_image.h"

namespace {
image_build_words current_words{};
std::vector<u8> current_payload;
}  // namespace

const image_build_words& image_words() { return current_words; }
const u8* payload_bytes() { return current_payload.data(); }

namespace fake_image {
image_build_words& words() { return current_words; }
void set_payload(const std::vector<u8>& bytes) {
    current_payload = bytes;
    current_words.payload_input_length = static_cast<u32>(bytes.size());
}
void reset() {
    current_words = {};
    current_payload.clear();
}
}  // namespace fake_image
