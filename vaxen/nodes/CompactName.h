#pragma once
// A node's name in 16 bytes: up to 15 bytes are kept inside (most file names), a longer one on the
// heap. A scan holds one per file found, and std::string takes 32 bytes for the same.
//
// Layout: inside, bytes 0..length-1 are the name, byte length is 0 and byte 15 holds 15 - length
// (so a 15-byte name ends in that 0). On the heap, byte 15 is 0xFF, bytes 0-7 the pointer to the
// characters (ending in 0) and bytes 8-11 the length.

#include <cstddef>
#include <cstdint>
#include <string_view>

class CompactName {
public:
    CompactName() { Clear(); }
    explicit CompactName(std::string_view name) : CompactName() { Assign(name); }
    ~CompactName() { FreeHeap(); }
    CompactName(const CompactName& other) : CompactName() { Assign(other.View()); }
    CompactName& operator=(const CompactName& other);
    CompactName& operator=(std::string_view name)
    {
        Assign(name);
        return *this;
    }

    // Replaces the name with a copy of name (which may be a view of this name). Throws
    // std::bad_alloc, as std::string does, when a long name finds no memory; the name is kept then.
    void Assign(std::string_view name);
    const char* c_str() const { return OnHeap() ? HeapPointer() : m_bytes; }
    size_t size() const;
    bool empty() const { return size() == 0; }
    std::string_view View() const { return {c_str(), size()}; }

private:
    static constexpr size_t kInside = 15;
    static constexpr uint8_t kHeapTag = 0xFF;

    bool OnHeap() const { return static_cast<uint8_t>(m_bytes[kInside]) == kHeapTag; }
    char* HeapPointer() const;
    void Clear();
    void FreeHeap();

    char m_bytes[16];
};
static_assert(sizeof(CompactName) == 16);
