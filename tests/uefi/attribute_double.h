// A test double of the memory-attribute protocol: it records every call and
// answers from a script.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "uefi/efi_records.h"

namespace fake_uefi {

struct attribute_call {
    std::string service;
    u64 base;
    u64 length;
    u64 attributes;
    bool operator==(const attribute_call&) const = default;
};

struct attribute_double {
    efi_memory_attribute_protocol protocol{};
    std::vector<attribute_call> calls;
    efi_status get_answer = efi_success;
    u64 attributes_held = 0;
    efi_status set_answer = efi_success;
    efi_status clear_answer = efi_success;
    int set_answer_on = 1;  // the set call (1-based) that gets set_answer

    attribute_double() {
        protocol.get_memory_attributes = get;
        protocol.set_memory_attributes = set;
        protocol.clear_memory_attributes = clear;
    }
    // The code under test hands back the address of protocol; because that is the first member, it
    // is also the address of the double. The static_assert after the struct keeps this cast valid.
    static attribute_double& of(efi_memory_attribute_protocol* self) {
        return *reinterpret_cast<attribute_double*>(self);
    }
    static efiapi efi_status get(efi_memory_attribute_protocol* self, efi_physical_address base, u64 length,
                                 u64* attributes) {
        attribute_double& d = of(self);
        // The last field is 0 because get takes no attributes in, so an expected call written for
        // comparison needs a 0 there too.
        d.calls.push_back({"get", base, length, 0});
        // With an error scripted, *attributes keeps whatever the caller had put there.
        if (d.get_answer == efi_success) *attributes = d.attributes_held;
        return d.get_answer;
    }
    static efiapi efi_status set(efi_memory_attribute_protocol* self, efi_physical_address base, u64 length,
                                 u64 attributes) {
        attribute_double& d = of(self);
        d.calls.push_back({"set", base, length, attributes});
        int sets = 0;
        // The call just recorded is counted as well, so the count is 1 on the first set. With
        // set_answer_on = 2, the first and third calls return efi_success and the second returns
        // set_answer.
        for (const attribute_call& c : d.calls) sets += c.service == "set";
        return sets == d.set_answer_on ? d.set_answer : efi_success;
    }
    static efiapi efi_status clear(efi_memory_attribute_protocol* self, efi_physical_address base, u64 length,
                                   u64 attributes) {
        attribute_double& d = of(self);
        d.calls.push_back({"clear", base, length, attributes});
        return d.clear_answer;
    }
};
static_assert(offsetof(attribute_double, protocol) == 0);

}  // namespace fake_uefi
