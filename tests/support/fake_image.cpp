#include "support/fake_image.h"

namespace {
image_build_words current_words{};
std::vector<u8> current_payload;
const u8* const top_of_memory = reinterpret_cast<const u8*>(~uptr{0});
const u8* current_loader_code = top_of_memory;
}  // namespace

const image_build_words& image_words() { return current_words; }
const u8* payload_bytes() { return current_payload.data(); }
const u8* loader_code_start() { return current_loader_code; }

namespace fake_image {
image_build_words& words() { return current_words; }
void set_payload(const std::vector<u8>& bytes) {
    current_payload = bytes;
    current_words.payload_input_length = static_cast<u32>(bytes.size());
}
void set_loader_code_start(const u8* start) { current_loader_code = start; }
void reset() {
    current_words = {};
    current_payload.clear();
    current_loader_code = top_of_memory;
}
}  // namespace fake_image
