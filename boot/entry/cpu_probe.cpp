// The loader's copy of the setup program's processor probe (the same code,
// built as 32-bit code). Nothing in the loader calls it yet.
#include "boot/setup/cpu_probe.h"

struct loader_cpu_info {
    cpu_identity_record identity;   // the family is stored as the level too
    u8 probed;
};

loader_cpu_info cpu_info;

bool eflags_bit_toggles(u32 mask) {
    return cpu_eflags_toggles(mask);
}

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    cpuid_registers(leaf, subleaf, eax, ebx, ecx, edx);
}

void probe_cpu_features() {
    if (cpu_info.probed) return;
    cpu_info.probed = 1;
    cpu_probe_into(cpu_info.identity);
}

bool cpu_has_feature(int feature) {
    probe_cpu_features();
    return (cpu_info.identity.cpu_features[feature >> 5] >> (feature & 31)) & 1;
}
