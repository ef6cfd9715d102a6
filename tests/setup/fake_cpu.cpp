/*
 * Answers the processor queries from the fake_cpu last installed, and records the CPUID leaves
 * read and the MSR writes in that object. Call install() before anything that probes, since the
 * hooks dereference the current pointer, and keep the object alive and in place while it is in
 * use.
 */
#include "setup/fake_cpu.h"

#include <cstring>

namespace {
fake_cpu* current = nullptr;
constexpr u32 transmeta_msr = 0x80860004;
}  // namespace

fake_cpu fake_cpu::with_cpuid(const char* vendor, u32 leaf1_eax, u32 leaf1_edx, u32 max_leaf) {
    fake_cpu cpu;
    u32 words[3];
    std::memcpy(words, vendor, 12);
    // CPUID returns the vendor string in EBX, EDX, ECX order, hence words 0, 2, 1 here.
    cpu.leaves[0] = {max_leaf, words[0], words[2], words[1]};
    cpu.leaves[1] = {leaf1_eax, 0, 0, leaf1_edx};
    return cpu;
}

void fake_cpu::install() {
    current = this;
}

bool cpu_eflags_toggles(u32 mask) {
    return ((mask & eflags_ac) && current->ac_toggles) || ((mask & eflags_id) && current->id_toggles);
}

cpuid_result cpu_cpuid(u32 leaf, u32 subleaf) {
    current->cpuid_leaves_read.push_back(leaf);
    auto it = current->leaves.find(leaf);
    cpuid_result r = it == current->leaves.end() ? cpuid_result{} : it->second;
    if (leaf == 1 && current->transmeta_open_edx &&
        static_cast<u32>(current->msrs[transmeta_msr]) == 0xffffffffu)
        r.edx = current->transmeta_open_edx;
    return r;
}

u64 cpu_msr_read(u32 msr) {
    // A register never set reads as 0 and gains an entry.
    return current->msrs[msr];
}

void cpu_msr_write(u32 msr, u64 value) {
    current->msrs[msr] = value;
    current->msr_writes.push_back({msr, value});
}

void cpu_fpu_words(u16* status, u16* control) {
    *status = current->fpu ? 0x0000 : 0xffff;
    *control = current->fpu ? 0x037f : 0xffff;
}
