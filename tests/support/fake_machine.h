// Test doubles for the machine layer: port traffic is recorded, fixed
// physical addresses map into fake memory areas, and a halt throws.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "types.h"

struct port_access {
    enum kind_t { read8, write8, write16 } kind;
    u16 port;
    u16 value;
    bool operator==(const port_access&) const = default;
};

// Thrown by machine_halt_forever(): the processor halted for good.
struct machine_halted {};

namespace fake_machine {
// Every port access since the last reset(), in order.
std::vector<port_access>& port_log();
// Value returned by reads of a port (0xff when nothing was set); a handler,
// when set, answers instead.
void set_port_value(u16 port, u8 value);
void set_port_reader(std::function<u8(u16)> reader);
// Physical memory: map a host buffer at a physical address. machine_physical
// of an unmapped address fails the test and returns a scratch area.
void map_physical(u32 physical, void* host, u32 size);
int halt_count();
void reset();
}  // namespace fake_machine
