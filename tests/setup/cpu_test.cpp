// The processor check over faked processors: levels without CPUID, missing
// features, the Centaur and Transmeta remedies, the Xeon Phi x200 erratum,
// and the probe's feature words.
#include <gtest/gtest.h>

#include <string>

#include "boot/setup/cpu_check.h"
#include "setup/fake_cpu.h"
#include "setup/fake_real_mode.h"

namespace {

// The gate's text is compared whole with the teletype output, so the wording, the CR LF and the
// spacing here must match it byte for byte.
const std::string level_text(const char* detected) {
    return std::string("This kernel requires an i686 CPU, but only detected an ") + detected + " CPU.\r\n";
}
// The list carries a space after its last item too, as in "cx8 cmov ", because each item is
// printed with a trailing space.
const std::string features_text(const char* list) {
    return std::string("This kernel requires the following features not present on the CPU:\r\n") + list + "\r\n";
}
const std::string erratum_text =
    "This 32-bit kernel can not run on this Xeon Phi x200\r\n"
    "processor due to a processor erratum.  Use a 64-bit\r\n"
    "kernel, or enable PAE in this 32-bit kernel.\r\n\r\n";

// With the ID bit stuck there are no CPUID leaves to fill in, so the level rests on the AC bit:
// stuck gives 3, toggling gives 4.
fake_cpu without_cpuid(bool ac, bool fpu) {
    fake_cpu cpu;
    cpu.ac_toggles = ac;
    cpu.id_toggles = false;
    cpu.fpu = fpu;
    return cpu;
}

struct gate_case {
    const char* name;
    fake_cpu cpu;
    int result;
    std::string text;
    int level;
};

class setup_cpu : public ::testing::Test {
protected:
    void SetUp() override { fake_real_mode::reset(); }
    // Takes the processor by reference because install() keeps its address and the callers read
    // msr_writes from the same object afterwards. The reset zeroes features_probed, so each call
    // probes afresh, and empties the teletype, so the text read next belongs to this run alone. It
    // leaves required_features as it is.
    int gate(fake_cpu& cpu) {
        cpu.install();
        fake_real_mode::reset();
        return cpu_gate();
    }
};

TEST_F(setup_cpu, gate_verdicts_and_messages) {
    fake_cpu family15 = fake_cpu::with_cpuid("AuthenticAMD", leaf1_signature(15, 1), edx_required);
    // Leaf 1 reads as zero here, so the family gives no level. Bit 29 in EDX of leaf 0x80000001
    // raises the level to 64, and the FPU test supplies the fpu bit, which leaves just cx8 and
    // cmov missing.
    fake_cpu long_mode_no_leaf1 = fake_cpu::with_cpuid("AuthenticAMD", 0, 0, 0);
    long_mode_no_leaf1.leaves[0x80000000] = {0x80000008, 0, 0, 0};
    long_mode_no_leaf1.leaves[0x80000001] = {0, 0, 0, 1u << 29};
    fake_cpu extra_missing = fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_fpu | edx_cmov);
    fake_cpu more_words = fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_required);

    // Expected verdicts, worked from the inputs. leaf1_signature(6, 7, 5) is 0x50670, which makes
    // model 0x57, and the erratum applies to it only for the Intel vendor and only once no feature
    // is missing. With a maximum basic leaf of 0, leaf 1 is ignored and the level stays 4 although
    // the leaf says family 6. In the "nothing" case fpu is listed although the FPU answers,
    // because EDX of leaf 1 replaces the bit set by the FPU test.
    gate_case cases[] = {
        {"386", without_cpuid(false, false), -1, level_text("i386"), 3},
        {"486", without_cpuid(true, true), -1, level_text("i486"), 4},
        {"pentium", fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(5, 2), edx_required), -1,
         level_text("i586"), 5},
        {"max basic leaf 0", fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_required, 0), -1,
         level_text("i486"), 4},
        {"i686", fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_required), 0, "", 6},
        {"family 15", family15, 0, "", 15},
        {"long mode without leaf 1", long_mode_no_leaf1, -1, features_text("cx8 cmov "), 64},
        {"no cmov", fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_fpu | edx_cx8), -1,
         features_text("cmov "), 6},
        {"no cx8", extra_missing, -1, features_text("cx8 "), 6},
        {"nothing", fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), 0), -1,
         features_text("fpu cx8 cmov "), 6},
        {"x200", fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 7, 5), edx_required), -1, erratum_text,
         6},
        {"x200 without cmov", fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 7, 5), edx_fpu | edx_cx8),
         -1, features_text("cmov "), 6},
        {"model 0x57 of another vendor", fake_cpu::with_cpuid("AuthenticAMD", leaf1_signature(6, 7, 5), edx_required),
         0, "", 6},
        {"extended model ignored below family 6",
         fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(5, 7, 5), edx_required), -1, level_text("i586"), 5},
    };
    for (auto& c : cases) {
        EXPECT_EQ(gate(c.cpu), c.result) << c.name;
        EXPECT_EQ(fake_real_mode::teletype(), c.text) << c.name;
        EXPECT_EQ(cpu_identity.cpu_level, c.level) << c.name;
        // None of these processors qualifies for a vendor remedy, so no MSR may be touched even
        // when the verdict is a refusal.
        EXPECT_TRUE(c.cpu.msr_writes.empty()) << c.name;
    }
}

TEST_F(setup_cpu, unnamed_missing_bits_print_word_and_bit) {
    fake_cpu cpu = fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_required);
    // Neither these bits nor the ones in word 16 have a name, so the message falls back to
    // word:bit, giving "0:3", "16:2" and "16:31" in ascending order.
    required_features[0] |= 1u << 3;
    required_features[16] = 1u << 2 | 1u << 31;
    int result = gate(cpu);
    // required_features is a global that fake_real_mode::reset() does not restore, so it is put
    // back by hand, before the checks. 0x8101 is bits 0, 8 and 15, the same set as edx_required;
    // leaving the extra bits in would fail the tests that follow.
    required_features[0] = 0x8101;
    required_features[16] = 0;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fake_real_mode::teletype(), features_text("0:3 16:2 16:31 "));
}

TEST_F(setup_cpu, centaur_switches_cx8_on_above_model_5) {
    for (u32 model : {6u, 5u}) {
        fake_cpu cpu = fake_cpu::with_cpuid("CentaurHauls", leaf1_signature(6, model), edx_fpu | edx_cmov);
        // The high half is a marker that must survive the read-modify-write. The remedy ORs 0x82
        // into the low half, so 0x100 becomes 0x182.
        cpu.msrs[0x1107] = 0x1234567800000100ull;
        int result = gate(cpu);
        if (model > 5) {
            // The fake's leaf 1 still lacks CX8 after the write, so this pass cannot come from
            // reading CPUID again.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(fake_real_mode::teletype(), "");
            // Fatal on a mismatch, because the next line indexes the first write.
            ASSERT_EQ(cpu.msr_writes.size(), 1u);
            EXPECT_EQ(cpu.msr_writes[0], (std::pair<u32, u64>{0x1107, 0x1234567800000182ull}));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(fake_real_mode::teletype(), features_text("cx8 "));
            EXPECT_TRUE(cpu.msr_writes.empty());
        }
    }
    // Only CX8 missing qualifies for the remedy.
    fake_cpu cpu = fake_cpu::with_cpuid("CentaurHauls", leaf1_signature(6, 9), edx_fpu);
    EXPECT_EQ(gate(cpu), -1);
    EXPECT_TRUE(cpu.msr_writes.empty());
    EXPECT_EQ(fake_real_mode::teletype(), features_text("cx8 cmov "));
}

TEST_F(setup_cpu, transmeta_rereads_word_0_with_the_msr_opened) {
    // The first value brings cmov in once the mask is open; the second does not, which shows that
    // the register is restored even when the processor is refused in the end.
    for (u32 opened_edx : {edx_required, edx_fpu | edx_cx8}) {
        fake_cpu cpu = fake_cpu::with_cpuid("GenuineTMx86", leaf1_signature(6, 4), edx_fpu | edx_cx8);
        // Both halves have distinct patterns, so the test can tell that opening the mask sets just
        // the low 32 bits and that the second write brings back the exact old value.
        cpu.msrs[0x80860004] = 0xaaaabbbb00ff00ffull;
        cpu.transmeta_open_edx = opened_edx;
        int result = gate(cpu);
        const std::vector<std::pair<u32, u64>> writes = {{0x80860004, 0xaaaabbbbffffffffull},
                                                        {0x80860004, 0xaaaabbbb00ff00ffull}};
        // The order counts: open first, restore second. Word 0 must hold the EDX value read
        // between the two writes.
        EXPECT_EQ(cpu.msr_writes, writes);
        EXPECT_EQ(cpu_identity.cpu_features[0], opened_edx);
        if (opened_edx == edx_required) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(fake_real_mode::teletype(), "");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(fake_real_mode::teletype(), features_text("cmov "));
        }
    }
}

TEST_F(setup_cpu, evaluate_outputs) {
    fake_cpu cpu = fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 7, 5), edx_required);
    cpu.install();
    int level = 0, required = 0;
    const u32* missing = nullptr;
    EXPECT_EQ(cpu_evaluate(&level, &required, &missing), -1);
    EXPECT_EQ(level, 6);
    EXPECT_EQ(required, 6);
    // No feature bit is missing at this point, so a caller that gets this pointer may find every
    // word zero. A non-null pointer means refusal, not that a bit is set.
    EXPECT_EQ(missing, missing_features);   // the erratum refused it
    // Each of the three outputs may be null; the verdict is still returned.
    EXPECT_EQ(cpu_evaluate(nullptr, nullptr, nullptr), -1);

    // Without this reset features_probed would stay set and the new processor would not be probed.
    fake_real_mode::reset();
    fake_cpu good = fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_required);
    good.install();
    // Starts non-null so that the null seen below proves the output was written on success, not
    // just left alone.
    missing = missing_features;
    EXPECT_EQ(cpu_evaluate(&level, &required, &missing), 0);
    EXPECT_EQ(missing, nullptr);
}

// A second evaluation in the same boot clears the feature words and does not
// probe again: a processor that passed the first time is refused, every
// required feature missing, whatever the outputs asked for.
TEST_F(setup_cpu, a_second_evaluation_finds_the_words_cleared) {
    fake_cpu good = fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 1), edx_required);
    good.install();
    int level = 0, required = 0;
    const u32* missing = missing_features;
    ASSERT_EQ(cpu_evaluate(&level, &required, &missing), 0);
    ASSERT_EQ(missing, nullptr);
    EXPECT_EQ(level, 6);
    // The number of leaves read so far is the baseline; an unchanged count later means that CPUID
    // was not executed again.
    const size_t reads = good.cpuid_leaves_read.size();

    EXPECT_EQ(cpu_evaluate(&level, &required, &missing), -1);
    EXPECT_EQ(good.cpuid_leaves_read.size(), reads) << "the probe ran again";
    EXPECT_LT(level, required);
    EXPECT_EQ(missing, missing_features);
    for (int w = 0; w < cpu_feature_words; ++w) {
        EXPECT_EQ(cpu_identity.cpu_features[w], 0u) << w;
        // With no feature present, what is missing equals what is required, word by word.
        EXPECT_EQ(missing_features[w], required_features[w]) << w;
    }
    EXPECT_EQ(cpu_evaluate(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(good.cpuid_leaves_read.size(), reads);
}

TEST_F(setup_cpu, probe_fills_the_feature_words_once) {
    // Signature 0x50657 splits into family 6, model 5 plus extended model 5 shifted up by four, so
    // 0x55, and a low digit 7 that must not leak into either. The maximum leaf of 7 lets leaf 7 be
    // read.
    fake_cpu cpu = fake_cpu::with_cpuid("GenuineIntel", 0x00050657, 0x0781abfd, 7);
    cpu.leaves[1].ecx = 0x80000001;
    cpu.leaves[7] = {0, 0, 0x44, 0};
    cpu.leaves[0x80000000] = {0x8000001f, 0, 0, 0};
    cpu.leaves[0x80000001] = {0, 0, 0x121, 0x20100800};
    cpu.leaves[0x8000001f] = {0, 0x80000000, 0, 0};
    cpu.install();
    cpu_probe_features();
    EXPECT_EQ(std::string(cpu_identity.cpu_vendor, 12), "GenuineIntel");
    EXPECT_EQ(cpu_identity.cpu_family, 6);
    EXPECT_EQ(cpu_identity.cpu_level, 6);
    EXPECT_EQ(cpu_identity.cpu_model, 0x55);
    EXPECT_EQ(cpu_identity.cpu_features[0], 0x0781abfdu);
    EXPECT_EQ(cpu_identity.cpu_features[1], 0x20100800u);
    EXPECT_EQ(cpu_identity.cpu_features[4], 0x80000001u);
    EXPECT_EQ(cpu_identity.cpu_features[6], 0x121u);
    // This word is not a plain copy of one register as the others are: no leaf set up above
    // returns 0x10.
    EXPECT_EQ(cpu_identity.cpu_features[8], 1u << 4);
    EXPECT_EQ(cpu_identity.cpu_features[16], 0x44u);
    size_t reads = cpu.cpuid_leaves_read.size();
    cpu_probe_features();
    EXPECT_EQ(cpu.cpuid_leaves_read.size(), reads);

    // An extended range outside 0x80000001-0x8000ffff: leaf 0x80000001 is not read.
    fake_real_mode::reset();
    // A maximum basic leaf of 0x10000 is out of range for the leaf 1 read, so the family 6
    // signature goes unseen.
    fake_cpu odd = fake_cpu::with_cpuid("GenuineIntel", 0x00000633, edx_required, 0x10000);
    odd.leaves[0x80000000] = {0x7fffffff, 0, 0, 0};
    odd.install();
    cpu_probe_features();
    EXPECT_EQ(std::count(odd.cpuid_leaves_read.begin(), odd.cpuid_leaves_read.end(), 0x80000001u), 0);
    EXPECT_EQ(std::count(odd.cpuid_leaves_read.begin(), odd.cpuid_leaves_read.end(), 1u), 0);   // max above 0xffff
    EXPECT_EQ(cpu_identity.cpu_features[0], 1u);   // only the FPU test's bit
    // Leaf 7 is still read at this maximum, unlike leaf 1.
    EXPECT_EQ(std::count(odd.cpuid_leaves_read.begin(), odd.cpuid_leaves_read.end(), 7u), 1);
}

}  // namespace
