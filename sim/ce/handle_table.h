// The kernel's handle table: what each open HANDLE stands for.
//
// A handle is a slot of the table and the generation of that slot. Closing a handle
// frees its slot for a later handle, so the table holds as many slots as handles were
// ever open at once, not as many as were ever made; the slot's generation moves on at
// every reuse, so a closed handle stays bad: its value names the old generation. Freed
// slots are reused oldest first, which puts as many handles as possible between a
// closed handle and the next one made in its slot. Values are kFirst + 4 * (index +
// generation * kSlots): the first handles of a run are 0x100, 0x104, ... as long as no
// slot has been freed yet, and no value is ever null or INVALID_HANDLE_VALUE.
//
// The generation counts in as many bits as the pointer width leaves: after that many
// reuses of one slot (2^32 on 64-bit hosts, 2^13 on 32-bit ones) its values come round
// again, the one way a stale handle can reach a new object. The table holds kSlots open
// handles at most (2^24 on 64-bit hosts, 2^16 on 32-bit ones); Add refuses more.
//
// Not thread-safe: the kernel calls it with its lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace sim::ce {

template <class Object, class Extra>
class HandleTable {
public:
    static constexpr uintptr_t kFirst = 0x100;
    static constexpr uintptr_t kStep = 4;
    static constexpr unsigned kIndexBits = sizeof(uintptr_t) >= 8 ? 24 : 16;
    static constexpr unsigned kGenerationBits = sizeof(uintptr_t) >= 8 ? 32 : 13;
    static constexpr size_t kSlots = size_t{1} << kIndexBits;

    // What an open handle holds: its object (one reference) and what the kernel works
    // out about it once, when the handle is made.
    struct Entry {
        std::shared_ptr<Object> object;  // null while the slot is free
        Extra extra{};
    };

    // A new handle for `object`; 0 when kSlots handles are open already.
    uintptr_t Add(std::shared_ptr<Object> object, Extra extra) {
        size_t index;
        if (!free_.empty()) {
            index = free_.front();
            free_.pop_front();
        } else if (slots_.size() < kSlots) {
            index = slots_.size();
            slots_.emplace_back();
            slotCount_ = slots_.size();
        } else {
            return 0;
        }
        Slot& slot = slots_[index];
        slot.entry.object = std::move(object);
        slot.entry.extra = extra;
        ++live_;
        const uintptr_t value = kFirst + kStep * (index + (uintptr_t{slot.generation} << kIndexBits));
        slot.value = slot.entry.object ? value : 0;  // a handle to nothing finds nothing
        return value;
    }

    // The entry of an open handle; null for a value that is no handle, or one closed.
    // Any value names a slot (its index bits), and only the value of the slot's open
    // handle, which the slot keeps, is that handle: one comparison tells a handle from
    // a value of another generation, one that is no multiple of the step or below the
    // first, or one of a slot that is free (a free slot keeps 0, which is no handle).
    Entry* Find(const void* handle) {
        const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
        const size_t index = ((v - kFirst) / kStep) & (kSlots - 1);
        if (index >= slotCount_ || v == 0) return nullptr;
        Slot& slot = slots_[index];
        return slot.value == v ? &slot.entry : nullptr;
    }
    const Entry* Find(const void* handle) const { return const_cast<HandleTable*>(this)->Find(handle); }

    // Closes `handle` and hands back its reference (null when it is no open handle);
    // its slot is free for a later handle.
    std::shared_ptr<Object> Remove(const void* handle) {
        Entry* entry = Find(handle);
        if (!entry) return nullptr;
        const size_t index = ((reinterpret_cast<uintptr_t>(handle) - kFirst) / kStep) & (kSlots - 1);
        Slot& slot = slots_[index];
        std::shared_ptr<Object> object = std::move(slot.entry.object);
        slot.entry.extra = Extra{};
        slot.value = 0;
        slot.generation = (slot.generation + 1) & kGenerationMask;
        free_.push_back(index);
        --live_;
        return object;
    }

    size_t size() const { return live_; }         // open handles
    size_t slots() const { return slots_.size(); }  // slots made so far: the most open at once

    // Every entry, open or not, leaving the table empty (at shutdown: the objects may
    // refer to each other, so the caller drops them outside its lock).
    std::vector<Entry> TakeAll() {
        std::vector<Entry> all;
        all.reserve(slots_.size());
        for (Slot& slot : slots_) all.push_back(std::move(slot.entry));
        slots_.clear();
        slotCount_ = 0;
        free_.clear();
        live_ = 0;
        return all;
    }

private:
    static constexpr uintptr_t kGenerationMask = (uintptr_t{1} << kGenerationBits) - 1;
    static_assert(kIndexBits + kGenerationBits + 2 < sizeof(uintptr_t) * 8,
                  "handle values must stay below the top of the address range");

    struct Slot {
        Entry entry;
        uintptr_t value = 0;  // the open handle's value; 0 while the slot is free
        uintptr_t generation = 0;
    };

    std::vector<Slot> slots_;
    size_t slotCount_ = 0;  // slots_.size(), kept for Find (no division by the slot size)
    std::deque<size_t> free_;  // freed slots, oldest first
    size_t live_ = 0;
};

}  // namespace sim::ce
