// The processor probe: the FPU test, CPUID feature words and the vendor
// text. The same code runs in the real-mode setup program (-m16) and in the
// 32-bit loader (-m32), each with its own record. In host tests the
// instructions are test doubles (the processor is faked).
#pragma once
#include "types.h"

inline constexpr int cpu_feature_words = 22;

// What the probe finds. cpu_level is preset by the caller and replaced by
// the family when CPUID leaf 1 is read.
struct cpu_identity_record {
    char cpu_vendor[12];   // leaf 0 EBX, EDX, ECX
    i32 cpu_level;
    i32 cpu_family;
    i32 cpu_model;
    u32 cpu_features[cpu_feature_words];   // bit n of word w: feature 32 w + n
};
static_assert(sizeof(cpu_identity_record) == 12 + 3 * 4 + cpu_feature_words * 4);

inline constexpr u32 eflags_ac = 1u << 18;
inline constexpr u32 eflags_id = 1u << 21;
inline constexpr u32 cr0_em = 1u << 2;
inline constexpr u32 cr0_ts = 1u << 3;

struct cpuid_result {
    u32 eax, ebx, ecx, edx;
};

#ifndef LOADER_HOST_TEST

// True when some bit of mask in EFLAGS can be flipped; EFLAGS is restored.
inline bool cpu_eflags_toggles(u32 mask) {
    u32 before, after;
    asm volatile("pushfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl %2, %1\n\t"
                 "pushl %1\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "popfl"
                 : "=&r"(before), "=&r"(after)
                 : "ri"(mask)
                 : "cc");
    return ((before ^ after) & mask) != 0;
}

inline cpuid_result cpu_cpuid(u32 leaf, u32 subleaf) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "0"(leaf), "2"(subleaf));
    return r;
}

inline u64 cpu_msr_read(u32 msr) {
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return static_cast<u64>(high) << 32 | low;
}

inline void cpu_msr_write(u32 msr, u64 value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)),
                 "d"(static_cast<u32>(value >> 32)));
}

// FNINIT, then the status and control words the FPU stores (0xffff each
// when nothing answers). EM and TS are cleared in CR0 first.
inline void cpu_fpu_words(u16* status, u16* control) {
    u32 cr0;
    asm volatile("movl %%cr0, %0" : "=r"(cr0));
    if (cr0 & (cr0_em | cr0_ts)) {
        cr0 &= ~(cr0_em | cr0_ts);
        asm volatile("movl %0, %%cr0" : : "r"(cr0));
    }
    *status = 0xffff;
    *control = 0xffff;
    asm volatile("fninit\n\t"
                 "fnstsw %0\n\t"
                 "fnstcw %1"
                 : "+m"(*status), "+m"(*control));
}

#else

bool cpu_eflags_toggles(u32 mask);
cpuid_result cpu_cpuid(u32 leaf, u32 subleaf);
u64 cpu_msr_read(u32 msr);
void cpu_msr_write(u32 msr, u64 value);
void cpu_fpu_words(u16* status, u16* control);

#endif

// CPUID into four separate words.
inline void cpuid_registers(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    cpuid_result r = cpu_cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

// The probe proper (the caller runs it at most once). Word 0 = leaf 1 EDX
// (bit 0 also from the FPU test), word 1 = leaf 0x80000001 EDX, word 4 =
// leaf 1 ECX, word 6 = leaf 0x80000001 ECX, word 16 = leaf 7 ECX, feature
// 260 = leaf 0x8000001f EBX bit 31.
inline void cpu_probe_into(cpu_identity_record& cpu) {
    u16 status, control;
    cpu_fpu_words(&status, &control);
    if (status == 0 && (control & 0x103f) == 0x3f) cpu.cpu_features[0] |= 1;

    if (!cpu_eflags_toggles(eflags_id)) return;

    cpuid_result r = cpu_cpuid(0, 0);
    u32 max_leaf = r.eax;
    const u32 vendor[3] = {r.ebx, r.edx, r.ecx};
    for (int i = 0; i < 12; i++) cpu.cpu_vendor[i] = static_cast<char>(vendor[i / 4] >> (8 * (i % 4)));

    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        r = cpu_cpuid(1, 0);
        cpu.cpu_features[4] = r.ecx;
        cpu.cpu_features[0] = r.edx;
        cpu.cpu_family = cpu.cpu_level = (r.eax >> 8) & 0xf;
        cpu.cpu_model = (r.eax >> 4) & 0xf;
        if (cpu.cpu_family > 5) cpu.cpu_model += (r.eax >> 12) & 0xf0;
    }
    if (max_leaf >= 7) cpu.cpu_features[16] = cpu_cpuid(7, 0).ecx;

    u32 max_extended = cpu_cpuid(0x80000000, 0).eax;
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        r = cpu_cpuid(0x80000001, 0);
        cpu.cpu_features[6] = r.ecx;
        cpu.cpu_features[1] = r.edx;
    }
    if (max_extended > 0x8000001e && (cpu_cpuid(0x8000001f, 0).ebx & 0x80000000))
        cpu.cpu_features[8] |= 1u << 4;
}
