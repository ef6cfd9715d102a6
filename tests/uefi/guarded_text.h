// A text placed so that its terminating NUL is the last byte of a writable
// page and the page after it is inaccessible: a routine that reads or writes
// past the NUL faults at once instead of passing by luck.
#pragma once
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace fake_uefi {

class guarded_text {
public:
    explicit guarded_text(const std::string& text) {
        pages_ = (text.size() + 1 + page - 1) / page + 1;
        void* area = mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<char*>(area);
        mprotect(base_ + (pages_ - 1) * page, page, PROT_NONE);
        text_ = base_ + (pages_ - 1) * page - text.size() - 1;
        std::memcpy(text_, text.c_str(), text.size() + 1);
    }
    ~guarded_text() { munmap(base_, pages_ * page); }
    guarded_text(const guarded_text&) = delete;
    guarded_text& operator=(const guarded_text&) = delete;

    char* get() const { return text_; }

private:
    static constexpr size_t page = 4096;
    size_t pages_ = 0;
    char* base_ = nullptr;
    char* text_ = nullptr;
};

}  // namespace fake_uefi
