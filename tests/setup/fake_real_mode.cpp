/*
 * Runs the setup code on a host by replacing its real-mode primitives with versions that work on
 * one shared state object. Segment accesses become linear addresses resolved through fake_machine,
 * while BIOS calls and protected-mode instructions are recorded for the tests to inspect. Call
 * reset() before each scenario: it maps the setup segment, without which segment accesses would
 * not reach it, and returns the setup program's globals to their starting values.
 */
#include "setup/fake_real_mode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boot/setup/cpu_check.h"
#include "runtime/machine.h"
#include "support/fake_machine.h"

extern "C" descriptor_pointer setup_descriptor_pointer;

namespace {
struct state_t {
    alignas(16) u8 segment_memory[0x10000] = {};
    u16 fs = 0;
    u16 gs = 0;
    u32 stack_pointer = 0x9000;
    bool a20_wrap = false;
    fake_real_mode::bios_handler handler;
    std::vector<fake_real_mode::bios_call> calls;
    std::string teletype;
    fake_real_mode::machine_events events;
};
// Built on first use, so it is ready whenever another file's code first calls in.
state_t& state() {
    static state_t s;
    return s;
}

// Keeps 16 bits of the offset, then applies the A20 wrap. For example 0xffff:0x0010 is 0x100000,
// which becomes 0 while the wrap is on.
u8* linear(u16 segment, u32 offset) {
    u32 address = static_cast<u32>(segment) * 16 + (offset & 0xffff);
    if (state().a20_wrap) address &= 0xfffff;
    return static_cast<u8*>(machine_physical(address));
}

// Real mode faults on an access that runs past the segment limit.
void check_limit(u32 offset, u32 size) {
    // Two bytes at 0xfffe end exactly at 0x10000 and pass; four bytes there reach 0x10002 and
    // fail. The failure is non-fatal, so the access still goes ahead.
    if (offset + size > 0x10000) ADD_FAILURE() << "access of " << size << " bytes at offset 0x" << std::hex << offset
                                               << " runs past the segment end";
}

template <class T>
T load(u16 segment, u32 offset) {
    check_limit(offset, sizeof(T));
    T value;
    // A copy rather than a cast, since real-mode offsets need not be aligned for T.
    std::memcpy(&value, linear(segment, offset), sizeof value);
    return value;
}
template <class T>
void store(u16 segment, u32 offset, T value) {
    check_limit(offset, sizeof(T));
    std::memcpy(linear(segment, offset), &value, sizeof value);
}

bool in_segment(const void* pointer) {
    const u8* p = static_cast<const u8*>(pointer);
    return p >= state().segment_memory && p < state().segment_memory + sizeof state().segment_memory;
}
}  // namespace

namespace fake_real_mode {
u8* setup_segment_memory() { return state().segment_memory; }
void set_bios_handler(bios_handler handler) { state().handler = std::move(handler); }
const std::vector<bios_call>& bios_calls() { return state().calls; }
// Matches the whole of AX and ignores the upper half of EAX.
std::vector<bios_call> bios_calls_of(u8 vector, u16 ax) {
    std::vector<bios_call> found;
    for (const auto& call : state().calls)
        if (call.vector == vector && static_cast<u16>(call.in.eax) == ax) found.push_back(call);
    return found;
}
std::string& teletype() { return state().teletype; }
std::vector<port_access> byte_writes() {
    std::vector<port_access> writes;
    for (const auto& a : fake_machine::port_log())
        if (a.kind == port_access::write8) writes.push_back(a);
    return writes;
}
void set_stack_pointer(u32 value) { state().stack_pointer = value; }
void set_a20_wrap(bool wrap) { state().a20_wrap = wrap; }
bool a20_wrap() { return state().a20_wrap; }
machine_events& events() { return state().events; }

void reset() {
    auto& s = state();
    std::memset(s.segment_memory, 0, sizeof s.segment_memory);
    s.fs = s.gs = 0;
    s.stack_pointer = 0x9000;
    s.a20_wrap = false;
    s.handler = nullptr;
    s.calls.clear();
    s.teletype.clear();
    s.events = {};
    // Has to come before the mapping below, because it drops the existing mappings.
    fake_machine::reset();
    fake_machine::map_physical(segment * 16, s.segment_memory, sizeof s.segment_memory);

    setup_params = {};
    serial_console_port = 0;
    setup_heap_top = setup_heap_limit = SETUP_HEAP_START_INITIALISER;
    setup_signature = setup_signature_value;
    setup_port_ops = {port_in_byte, port_out_byte, port_out_word};
    // Cleared together with features_probed, so that the next probe fills the identity again. The
    // installed fake_cpu and required_features are not touched.
    cpu_identity = {};
    features_probed = 0;
    std::memset(missing_features, 0, sizeof missing_features);
    setup_descriptor_pointer = {};
    a20_gate_attempts = 255;
}
}  // namespace fake_real_mode

int a20_gate_attempts = 255;

// ---- the real-mode layer ----

void* setup_pointer(u32 offset) {
    if (offset < 0x10000) return state().segment_memory + offset;
    return reinterpret_cast<void*>(static_cast<uptr>(offset));   // a host object
}
u32 setup_offset(const void* pointer) {
    if (in_segment(pointer)) return static_cast<u32>(static_cast<const u8*>(pointer) - state().segment_memory);
    return static_cast<u32>(reinterpret_cast<uptr>(pointer));
}
u32 setup_heap_start() { return SETUP_HEAP_START_INITIALISER; }
u16 read_ds() { return fake_real_mode::segment; }
u16 read_fs() { return state().fs; }
u16 read_gs() { return state().gs; }
void set_fs(u16 segment) { state().fs = segment; }
void set_gs(u16 segment) { state().gs = segment; }
u16 setup_segment() { return fake_real_mode::segment; }
u8 fs_read8(u32 offset) { return load<u8>(state().fs, offset); }
u16 fs_read16(u32 offset) { return load<u16>(state().fs, offset); }
void fs_write16(u32 offset, u16 value) { store(state().fs, offset, value); }
u32 fs_read32(u32 offset) { return load<u32>(state().fs, offset); }
void fs_write32(u32 offset, u32 value) { store(state().fs, offset, value); }
u32 gs_read32(u32 offset) { return load<u32>(state().gs, offset); }

void copy_from_segment(u32 destination, u32 source, u16 count) {
    u8* d = static_cast<u8*>(setup_pointer(destination));
    // Each byte is resolved on its own, so a copy that passes offset 0xffff goes on at offset 0 of
    // the same segment. Unlike load and store, it reports no failure.
    for (u32 i = 0; i < count; i++) d[i] = *linear(state().fs, source + i);
}
void copy_to_segment(u32 destination, u32 source, u16 count) {
    const u8* s = static_cast<const u8*>(setup_pointer(source));
    for (u32 i = 0; i < count; i++) *linear(state().fs, destination + i) = s[i];
}

u32 current_stack_pointer() { return state().stack_pointer; }
void interrupts_off() {
    state().events.interrupts_off++;
    state().events.order.push_back("cli");
}
void cpu_pause() { state().events.pauses++; }
void load_idt(const descriptor_pointer* pointer) {
    state().events.idt_loaded = true;
    state().events.idt = *pointer;
    state().events.order.push_back("lidt");
}
void load_gdt(const descriptor_pointer* pointer) {
    state().events.gdt_loaded = true;
    state().events.gdt = *pointer;
    state().events.order.push_back("lgdt");
}
void call_realmode_hook(const void* hook) {
    u32 far_pointer;
    // The hook is stored as a 32-bit far pointer; its value is recorded and nothing is called.
    std::memcpy(&far_pointer, hook, sizeof far_pointer);
    state().events.hooks_called.push_back(far_pointer);
    state().events.order.push_back("hook");
}
// Zeroes just the globals listed, a subset of what reset() does: the heap bounds, port operations
// and recorded events stay. Clearing features_probed means a later check probes again.
void clear_zero_area() {
    state().events.zero_area_cleared = true;
    setup_params = {};
    serial_console_port = 0;
    cpu_identity = {};
    features_probed = 0;
    std::memset(missing_features, 0, sizeof missing_features);
}

extern "C" void switch_to_32bit(u32 entry, u32 params_address) {
    // The real switch does not return, and throwing likewise keeps the caller's next statements
    // from running while handing both arguments to the test.
    throw protected_mode_entered{entry, params_address};
}

extern "C" void bios_interrupt_call(u8 vector, const bios_register_block* in, bios_register_block* out) {
    auto& s = state();
    // Logged before the handler runs, so the log holds the registers as the caller passed them.
    s.calls.push_back({vector, *in});
    bios_register_block regs = *in;
    // AH selects the service and AL is the character: EAX 0x0e41 appends "A".
    if (vector == 0x10 && (regs.eax >> 8 & 0xff) == 0x0e) s.teletype += static_cast<char>(regs.eax);
    if (s.handler) s.handler(vector, regs);
    // The handler worked on a copy, so the input block is unchanged, and a caller that needs no
    // results passes null.
    if (out) *out = regs;
}
