#include "support/fake_machine.h"

#include <gtest/gtest.h>

#include "runtime/machine.h"

namespace {
struct mapping {
    u32 physical;
    u8* host;
    u32 size;
};
struct state_t {
    std::vector<port_access> log;
    std::map<u16, u8> port_values;
    std::function<u8(u16)> reader;
    std::vector<mapping> mappings;
    int halts = 0;
    u8 scratch[64] = {};
};
state_t& state() {
    static state_t s;
    return s;
}
}  // namespace

namespace fake_machine {
std::vector<port_access>& port_log() { return state().log; }
void set_port_value(u16 port, u8 value) { state().port_values[port] = value; }
void set_port_reader(std::function<u8(u16)> reader) { state().reader = std::move(reader); }
void map_physical(u32 physical, void* host, u32 size) {
    state().mappings.push_back({physical, static_cast<u8*>(host), size});
}
int halt_count() { return state().halts; }
void reset() {
    auto& s = state();
    s.log.clear();
    s.port_values.clear();
    s.reader = nullptr;
    s.mappings.clear();
    s.halts = 0;
}
}  // namespace fake_machine

void machine_out8(u16 port, u8 value) {
    state().log.push_back({port_access::write8, port, value});
}
u8 machine_in8(u16 port) {
    auto& s = state();
    u8 value = 0xff;
    if (s.reader) {
        value = s.reader(port);
    } else if (auto it = s.port_values.find(port); it != s.port_values.end()) {
        value = it->second;
    }
    s.log.push_back({port_access::read8, port, value});
    return value;
}
void machine_out16(u16 port, u16 value) {
    state().log.push_back({port_access::write16, port, value});
}
void* machine_physical(u32 address) {
    for (const auto& m : state().mappings) {
        if (address >= m.physical && address - m.physical < m.size) return m.host + (address - m.physical);
    }
    ADD_FAILURE() << "unmapped physical address 0x" << std::hex << address;
    return state().scratch;
}
[[noreturn]] void machine_halt_forever() {
    ++state().halts;
    throw machine_halted{};
}
