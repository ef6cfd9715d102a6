// A faked processor for the probe and the processor check: which EFLAGS
// bits toggle, whether an FPU answers, the CPUID leaves and the
// model-specific registers (reads, and every write in order).
#pragma once
#include <map>
#include <utility>
#include <vector>

#include "boot/setup/cpu_probe.h"

struct fake_cpu {
    bool fpu = true;
    bool ac_toggles = true;
    bool id_toggles = true;
    std::map<u32, cpuid_result> leaves;   // sub-leaf 0; missing leaves read as 0
    std::map<u32, u64> msrs;
    std::vector<std::pair<u32, u64>> msr_writes;
    std::vector<u32> cpuid_leaves_read;
    // Leaf 1 EDX while the low half of MSR 0x80860004 is all ones (the
    // Transmeta feature mask opened); 0 = no such behaviour.
    u32 transmeta_open_edx = 0;

    // A processor with CPUID: vendor, leaf 1 EAX (family and model) and EDX.
    static fake_cpu with_cpuid(const char* vendor, u32 leaf1_eax, u32 leaf1_edx, u32 max_leaf = 1);
    void install();
};

inline constexpr u32 leaf1_signature(u32 family, u32 model, u32 extended_model = 0) {
    return extended_model << 16 | family << 8 | model << 4;
}
inline constexpr u32 edx_fpu = 1u << 0, edx_cx8 = 1u << 8, edx_cmov = 1u << 15;
inline constexpr u32 edx_required = edx_fpu | edx_cx8 | edx_cmov;
