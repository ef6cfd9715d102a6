// Read-only records of the image that no code reads: the build words (the
// image builder patches their values into the linked file) and image_info.
#include "image_info.h"
#include "unpack/image_constants.h"

extern "C" {
[[gnu::used, gnu::section(".rodata.build_words")]] const image_build_words build_words = {};

[[gnu::used, gnu::section(".rodata.image_info")]] extern const image_info image_info_record = {
    {'K', 'r', 'N', 'o'}, sizeof(image_info), sizeof(image_info), image_info_extra_value};
}
