// Decodes a kernel-sized LZMA payload with the loader's decoder and with
// liblzma, several times each, and prints both throughputs. The last line
// is `decoder_vs_liblzma ratio=R`, R being this decoder's speed over
// liblzma's in the same run.
#include <lzma.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lzma_streams.h"
#include "runtime/services.h"
#include "unpack/lzma_decoder.h"

namespace {

using lzma_streams::bytes;

constexpr u32 payload_size = 0x87BBC4;  // the unpacked size of the real kernel payload
constexpr int runs = 12;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

void report(const char* message) {
    std::fprintf(stderr, "decoder error: %s\n", message);
    std::exit(1);
}

double decode_ours(const bytes& payload, bytes& out) {
    heap_base = loader_heap;
    heap_limit = loader_heap + loader_heap_size;
    heap_next = nullptr;
    heap_live_count = 0;
    range_decoder decoder = lzma_streams::decoder_over(payload, report);
    u32 produced = 0;
    double start = now();
    int result = lzma_decode(&decoder, out.data(), static_cast<u32>(out.size()), &produced);
    double elapsed = now() - start;
    if (result != 0 || produced != out.size()) report("wrong length");
    return elapsed;
}

// The stream record is kept between runs, so liblzma reuses its dictionary
// and no run pays for allocating it; only lzma_code is timed.
double decode_liblzma(lzma_stream& strm, const bytes& stream, bytes& out) {
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) report("lzma_alone_decoder");
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    double start = now();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    double elapsed = now() - start;
    if (ret != LZMA_STREAM_END || strm.avail_out != 0) report("liblzma failed");
    return elapsed;
}

}  // namespace

int main() {
    bytes data = lzma_streams::kernel_like(payload_size, 2024);
    bytes stream = lzma_streams::encode_alone(data);
    bytes payload = lzma_streams::payload_of(stream, payload_size);
    std::printf("payload: %u bytes unpacked, %zu bytes compressed (lc 3, lp 0, pb 2, 64 MiB dictionary)\n",
                payload_size, stream.size());

    bytes ours(payload_size), theirs(payload_size);
    lzma_stream strm = LZMA_STREAM_INIT;
    decode_ours(payload, ours);  // first touch of the output pages
    decode_liblzma(strm, stream, theirs);
    if (ours != data || theirs != data) report("decoded bytes differ from the original");

    double best_ours = 1e9, best_theirs = 1e9;
    for (int i = 0; i < runs; ++i) {
        best_ours = std::min(best_ours, decode_ours(payload, ours));
        best_theirs = std::min(best_theirs, decode_liblzma(strm, stream, theirs));
    }
    lzma_end(&strm);
    if (ours != data) report("decoded bytes differ from the original");
    double mb = payload_size / 1e6;
    std::printf("this decoder: %.1f MB/s (best of %d, %.1f ms)\n", mb / best_ours, runs, best_ours * 1e3);
    std::printf("liblzma %s: %.1f MB/s (best of %d, %.1f ms)\n", lzma_version_string(), mb / best_theirs, runs,
                best_theirs * 1e3);
    std::printf("decoder_vs_liblzma ratio=%.3f\n", best_theirs / best_ours);
    return 0;
}
