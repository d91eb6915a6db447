#include "nodes/CompactName.h"

#include <cstring>

CompactName& CompactName::operator=(const CompactName& other)
{
    if (this != &other) Assign(other.View());
    return *this;
}

size_t CompactName::size() const
{
    if (!OnHeap()) return kInside - static_cast<uint8_t>(m_bytes[kInside]);
    uint32_t length = 0;
    std::memcpy(&length, m_bytes + 8, sizeof length);
    return length;
}

char* CompactName::HeapPointer() const
{
    char* pointer = nullptr;
    std::memcpy(&pointer, m_bytes, sizeof pointer);
    return pointer;
}

void CompactName::Clear()
{
    m_bytes[0] = 0;
    m_bytes[kInside] = static_cast<char>(kInside);
}

void CompactName::FreeHeap()
{
    if (OnHeap()) delete[] HeapPointer();
}

void CompactName::Assign(std::string_view name)
{
    if (name.size() <= kInside) {
        // The name may lie in this one's own bytes: it is moved before the heap copy is let go.
        char inside[kInside + 1];
        std::memcpy(inside, name.data(), name.size());
        FreeHeap();
        std::memcpy(m_bytes, inside, name.size());
        m_bytes[name.size()] = 0;
        m_bytes[kInside] = static_cast<char>(kInside - name.size());
        return;
    }
    // Names come from disk records (at most a few KiB); a length that does not fit 32 bits is cut.
    const uint32_t length =
        name.size() > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(name.size());
    char* copy = new char[size_t{length} + 1];
    std::memcpy(copy, name.data(), length);
    copy[length] = 0;
    FreeHeap();
    std::memcpy(m_bytes, &copy, sizeof copy);
    std::memcpy(m_bytes + 8, &length, sizeof length);
    m_bytes[kInside] = static_cast<char>(kHeapTag);
}
