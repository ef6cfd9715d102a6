// Shared ground for the unpacker's tests: output areas with guard bytes on
// both sides, the two kinds of error routine, a text screen that shows what
// fatal_error printed, and a clean heap for every test.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "lzma_streams.h"
#include "runtime/services.h"
#include "support/fake_image.h"
#include "support/fake_machine.h"
#include "support/screen_text.h"
#include "unpack/lzma_decoder.h"
#include "unpack/unpack.h"

namespace unpack_testing {

using lzma_streams::bytes;
using lzma_streams::decoder_over;
using lzma_streams::payload_of;

inline std::vector<std::string>& messages() {
    static std::vector<std::string> list;
    return list;
}
// The UEFI path's kind: records the message and returns.
inline void record_error(const char* message) { messages().push_back(message); }
// The boot-protocol path's kind: records, then halts (throws machine_halted).
inline void record_and_halt(const char* message) {
    messages().push_back(message);
    machine_halt_forever();
}

// Memory mapped for the test, with `guard` bytes of a known value on both
// sides of [output, output + size). Pages are mapped fresh, so an area can
// sit at a chosen host address.
class output_area {
public:
    static constexpr u32 guard = 0x1000;
    static constexpr u8 guard_byte = 0xA5;

    // size bytes at `offset` into a fresh mapping (offset moves the output
    // address, and with it the relocation delta).
    explicit output_area(u32 size, u32 offset = 0, u8 fill = 0xCC) {
        mapped_ = (offset + size + 2 * guard + 0xFFF) & ~0xFFFu;
        void* at = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::runtime_error("mmap");
        init(static_cast<u8*>(at), size, offset, fill);
    }
    // An area whose output is exactly at host address `address`; valid()
    // is false when that address cannot be had.
    static output_area at_address(u32 address, u32 size) { return output_area(address, size, 0xCC, 0); }

    output_area(output_area&& other) noexcept { *this = static_cast<output_area&&>(other); }
    output_area& operator=(output_area&& other) noexcept {
        std::swap(base_, other.base_);
        std::swap(mapped_, other.mapped_);
        output_ = other.output_;
        size_ = other.size_;
        return *this;
    }
    ~output_area() {
        if (base_) munmap(base_, mapped_);
    }

    bool valid() const { return base_ != nullptr; }
    u8* output() const { return output_; }
    u32 size() const { return size_; }
    bytes contents(u32 from, u32 count) const { return bytes(output_ + from, output_ + from + count); }
    bool guards_intact() const {
        for (u32 i = 0; i < guard; ++i) {
            if (output_[-1 - static_cast<i32>(i)] != guard_byte || output_[size_ + i] != guard_byte) return false;
        }
        return true;
    }

private:
    output_area(u32 address, u32 size, u8 fill, int) {
        mapped_ = (size + 2 * guard + 0xFFF) & ~0xFFFu;
        void* want = reinterpret_cast<void*>(static_cast<uptr>(address - guard));
        void* at = mmap(want, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at == MAP_FAILED) return;
        if (at != want) {
            munmap(at, mapped_);
            return;
        }
        init(static_cast<u8*>(at), size, 0, fill);
    }
    void init(u8* base, u32 size, u32 offset, u8 fill) {
        base_ = base;
        output_ = base + guard + offset;
        size_ = size;
        memset(base, guard_byte, mapped_);
        memset(output_, fill, size);
    }

    u8* base_ = nullptr;
    u32 mapped_ = 0;
    u8* output_ = nullptr;
    u32 size_ = 0;
};

// Every test starts with an untouched heap, no messages, no console and
// default image words; a test can switch the console on to read what
// fatal_error printed.
class unpack_test_base : public ::testing::Test {
protected:
    static constexpr u32 columns = 80, rows = 25;
    std::vector<u8> screen_memory;
    boot_params params{};

    void SetUp() override {
        heap_base = heap_limit = heap_next = nullptr;
        heap_live_count = 0;
        messages().clear();
        fake_machine::reset();
        fake_image::reset();
    }
    void TearDown() override {
        screen_columns = screen_rows = 0;
        video_memory = nullptr;
        boot_params_ref = nullptr;
        port_ops = {};
        heap_base = heap_limit = heap_next = nullptr;
        heap_live_count = 0;
    }

    void console_on() {
        screen_memory.assign(2 * columns * rows, 0);
        for (u32 i = 0; i < columns * rows; ++i) screen_memory[2 * i] = ' ';
        screen_columns = columns;
        screen_rows = rows;
        crtc_index_port = 0x3D4;
        video_memory = screen_memory.data();
        params = {};
        boot_params_ref = &params;
        port_ops = {port_read8, port_write8, port_write16};
    }
    // The screen's rows without trailing blanks, joined by line feeds.
    std::string screen_text() const {
        if (screen_memory.empty()) return "(console off)";
        return screen_testing::screen_text(screen_memory, columns, rows);
    }
    static std::string halted_screen(const std::string& message) { return screen_testing::halted_screen(message); }
};

}  // namespace unpack_testing
