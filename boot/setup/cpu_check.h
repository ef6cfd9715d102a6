// The setup program's processor check: the probe's record, the required
// features and the verdict.
#pragma once
#include "cpu_probe.h"
#include "types.h"

// One name of a feature bit; the table ends with a record that is never
// passed (word 21, bit 31, empty name).
struct feature_name {
    u8 word;
    u8 bit;
    char name[6];
};

extern "C" {
extern cpu_identity_record cpu_identity;
extern u8 features_probed;
extern u32 required_features[cpu_feature_words];
extern u32 missing_features[cpu_feature_words];
}

inline constexpr int required_cpu_level = 6;

int cpu_evaluate(int* level, int* required_level, const u32** missing);
void cpu_probe_features();
bool eflags_flag_changeable(u32 mask);
bool vendor_is_genuine_intel();
u32 cpu_missing_required();
int cpu_erratum_x200();
void cpuid_read(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
