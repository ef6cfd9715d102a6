// Processor check: level, required features, the vendor remedies for a
// missing feature and the Xeon Phi x200 erratum.
#include "cpu_check.h"

#include "setup.h"

extern "C" {
cpu_identity_record cpu_identity;
u8 features_probed;
u32 required_features[cpu_feature_words] = {0x00008101};   // fpu, cx8, cmov
u32 missing_features[cpu_feature_words];
}

namespace {

const feature_name feature_names[] = {
    {0, 0, "fpu"}, {0, 8, "cx8"}, {0, 15, "cmov"}, {21, 31, ""},
};

char cpu_level_name[32];

constexpr u32 centaur_feature_msr = 0x1107;
constexpr u32 transmeta_feature_msr = 0x80860004;
constexpr u32 long_mode_bit = 1u << 29;   // word 1

bool vendor_is(const char* vendor) {
    return !compare_bytes(cpu_identity.cpu_vendor, vendor, 12);
}

const char* level_name(int level) {
    if (level == 64) return "x86-64";
    format_string(cpu_level_name, "i%d86", level == 15 ? 6 : level);
    return cpu_level_name;
}

// The vendor remedies when only word 0 lacks bits; the new mask.
u32 try_vendor_remedies() {
    u32 missing0 = missing_features[0];
    if (missing0 == (1u << 8) && vendor_is("CentaurHauls") && cpu_identity.cpu_model > 5) {
        u64 value = cpu_msr_read(centaur_feature_msr);
        cpu_msr_write(centaur_feature_msr, value | 0x82);
        cpu_identity.cpu_features[0] |= 1u << 8;
    } else if (vendor_is("GenuineTMx86")) {
        u64 kept = cpu_msr_read(transmeta_feature_msr);
        cpu_msr_write(transmeta_feature_msr, kept | 0xffffffffu);
        cpu_identity.cpu_features[0] = cpu_cpuid(1, 0).edx;
        cpu_msr_write(transmeta_feature_msr, kept);
    }
    return cpu_missing_required();
}

}  // namespace

bool eflags_flag_changeable(u32 mask) {
    return cpu_eflags_toggles(mask);
}

void cpuid_read(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    cpuid_registers(leaf, subleaf, eax, ebx, ecx, edx);
}

void cpu_probe_features() {
    if (features_probed) return;
    features_probed = 1;
    cpu_probe_into(cpu_identity);
}

bool vendor_is_genuine_intel() {
    return vendor_is("GenuineIntel");
}

u32 cpu_missing_required() {
    u32 mask = 0;
    for (int w = 0; w < cpu_feature_words; w++) {
        missing_features[w] = required_features[w] & ~cpu_identity.cpu_features[w];
        if (missing_features[w]) mask |= 1u << w;
    }
    return mask;
}

int cpu_erratum_x200() {
    if (vendor_is_genuine_intel() && cpu_identity.cpu_family == 6 && cpu_identity.cpu_model == 0x57) {
        console_write("This 32-bit kernel can not run on this Xeon Phi x200\n"
                      "processor due to a processor erratum.  Use a 64-bit\n"
                      "kernel, or enable PAE in this 32-bit kernel.\n\n");
        return -1;
    }
    return 0;
}

int cpu_evaluate(int* level, int* required_level, const u32** missing) {
    fill_bytes(cpu_identity.cpu_features, 0, sizeof(cpu_identity.cpu_features));
    cpu_identity.cpu_level = eflags_flag_changeable(eflags_ac) ? 4 : 3;
    cpu_probe_features();

    u32 mask = cpu_missing_required();
    if (cpu_identity.cpu_features[1] & long_mode_bit) cpu_identity.cpu_level = 64;
    if (mask == 1) mask = try_vendor_remedies();

    bool erratum = !mask && cpu_erratum_x200();
    if (level) *level = cpu_identity.cpu_level;
    if (required_level) *required_level = required_cpu_level;
    if (missing) *missing = (mask || erratum) ? missing_features : nullptr;
    return (cpu_identity.cpu_level <= 5 || mask || erratum) ? -1 : 0;
}

int cpu_gate() {
    int level, required_level;
    const u32* missing;
    cpu_evaluate(&level, &required_level, &missing);

    if (level < required_level) {
        console_printf("This kernel requires an %s CPU, ", level_name(required_level));
        console_printf("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }
    if (!missing) return 0;

    bool any = false;
    for (int w = 0; w < cpu_feature_words; w++) any |= missing[w] != 0;
    if (any) {
        console_write("This kernel requires the following features not present on the CPU:\n");
        const feature_name* record = feature_names;
        for (int w = 0; w < cpu_feature_words; w++) {
            for (int b = 0; b < 32; b++) {
                if (record->word < w || (record->word == w && record->bit < b)) record++;
                if (!(missing[w] & (1u << b))) continue;
                if (record->word == w && record->bit == b && record->name[0])
                    console_printf("%s ", record->name);
                else
                    console_printf("%d:%d ", w, b);
            }
        }
        console_emit('\n');
    }
    return -1;
}
