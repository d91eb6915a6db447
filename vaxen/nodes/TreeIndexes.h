#pragma once
// The tree builder's indexes: hash tables with open addressing (linear probing, backward-shift
// removal), so that a lookup costs one probe into one array and a node costs no allocation of its
// own. A scan can report millions of nodes; with node-based tables every lookup chased two pointers
// into memory scattered over the whole heap.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// Storage of the tables' slot arrays. An array of 2 MiB or more is laid on huge pages where the
// kernel offers them (madvise mode): a million nodes make tables of tens of MiB, probed at random
// places, and on 4 KiB pages nearly every probe also missed the page-table cache.
template <typename T>
struct TableAllocator {
    using value_type = T;
    static constexpr size_t kHugePage = size_t{2} << 20;

    TableAllocator() = default;
    template <typename U>
    TableAllocator(const TableAllocator<U>&)
    {
    }

    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
        const size_t rounded = Rounded(bytes);
        void* memory = std::aligned_alloc(kHugePage, rounded);
        if (!memory) throw std::bad_alloc();
        madvise(memory, rounded, MADV_HUGEPAGE);  // a hint only: plain pages when refused
        return static_cast<T*>(memory);
    }
    void deallocate(T* p, size_t n)
    {
        if (n * sizeof(T) < kHugePage)
            ::operator delete(p);
        else
            std::free(p);
    }
    template <typename U>
    bool operator==(const TableAllocator<U>&) const
    {
        return true;
    }

private:
    static size_t Rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
};

// Key -> Value. kEmpty marks a free slot; the one entry whose key is kEmpty itself lives beside the
// array, so every key value can be stored.
template <typename Key, typename Value, Key kEmpty>
class FlatMap {
public:
    Value* Find(Key key)
    {
        if (key == kEmpty) return m_hasEmptyKey ? &m_emptyKeyValue : nullptr;
        if (m_slots.empty()) return nullptr;
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            if (m_slots[i].key == key) return &m_slots[i].value;
            if (m_slots[i].key == kEmpty) return nullptr;
        }
    }

    // Asks the processor for the slot where a lookup of key begins, so that a loop over many keys
    // can look some steps ahead and not wait for memory at each one.
    void Prefetch(Key key) const
    {
        if (key != kEmpty && !m_slots.empty()) __builtin_prefetch(&m_slots[Home(key)]);
    }

    // The value of key, inserted value-initialised when missing.
    Value& operator[](Key key)
    {
        if (key == kEmpty) {
            if (!m_hasEmptyKey) {
                m_hasEmptyKey = true;
                m_emptyKeyValue = Value();
                m_size += 1;
            }
            return m_emptyKeyValue;
        }
        if ((m_size + 1) * 4 > m_slots.size() * 3) Grow();
        size_t i = Home(key);
        for (; m_slots[i].key != kEmpty; i = (i + 1) & m_mask)
            if (m_slots[i].key == key) return m_slots[i].value;
        m_slots[i].key = key;
        m_slots[i].value = Value();
        m_size += 1;
        return m_slots[i].value;
    }

    bool Erase(Key key)
    {
        if (key == kEmpty) {
            if (!m_hasEmptyKey) return false;
            m_hasEmptyKey = false;
            m_emptyKeyValue = Value();
            m_size -= 1;
            return true;
        }
        if (m_slots.empty()) return false;
        size_t i = Home(key);
        while (m_slots[i].key != key) {
            if (m_slots[i].key == kEmpty) return false;
            i = (i + 1) & m_mask;
        }
        // Backward shift: move later entries of the probe run into the hole so no probe stops early.
        for (size_t j = (i + 1) & m_mask; m_slots[j].key != kEmpty; j = (j + 1) & m_mask) {
            const size_t home = Home(m_slots[j].key);
            const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                m_slots[i] = std::move(m_slots[j]);
                i = j;
            }
        }
        m_slots[i].key = kEmpty;
        m_slots[i].value = Value();
        m_size -= 1;
        return true;
    }

    void Clear()
    {
        m_slots.clear();
        m_slots.shrink_to_fit();
        m_mask = 0;
        m_size = 0;
        m_hasEmptyKey = false;
        m_emptyKeyValue = Value();
    }

    size_t Size() const { return m_size; }

    // f(key, value&) for every entry; the table must not change meanwhile.
    template <typename F>
    void ForEach(F&& f)
    {
        for (auto& slot : m_slots)
            if (slot.key != kEmpty) f(slot.key, slot.value);
        if (m_hasEmptyKey) f(kEmpty, m_emptyKeyValue);
    }

private:
    struct Slot {
        Key key = kEmpty;
        Value value{};
    };

    size_t Home(Key key) const
    {
        uint64_t x = 0;
        if constexpr (std::is_pointer_v<Key>)
            x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
        else
            x = static_cast<uint64_t>(key);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x) & m_mask;
    }

    void Grow()
    {
        std::vector<Slot, TableAllocator<Slot>> old;
        old.swap(m_slots);
        m_slots.resize(old.empty() ? 64 : old.size() * 2);
        m_mask = m_slots.size() - 1;
        for (auto& slot : old) {
            if (slot.key == kEmpty) continue;
            size_t i = Home(slot.key);
            while (m_slots[i].key != kEmpty) i = (i + 1) & m_mask;
            m_slots[i] = std::move(slot);
        }
    }

    std::vector<Slot, TableAllocator<Slot>> m_slots;
    size_t m_mask = 0;
    size_t m_size = 0;
    bool m_hasEmptyKey = false;
    Value m_emptyKeyValue{};
};

// The nodes that share one id, in arrival order, each with what its owner keeps about it (State,
// trivially copyable). Almost every id has one node, which is kept inline with its state: a bucket is
// two words, so a table of them is the only per-node table the tree builder needs.
//
// A disk may also give one id to very many nodes (a damaged or hostile one does). A bucket of
// kLookupFrom entries or more therefore keeps beside its list where each node is and which entries
// carry each key its owner gives them (FindFirst), so that finding a node or what may match a new
// one costs O(1) however many nodes share the id.
template <typename Node, typename State>
class NodeBucket {
    static_assert(std::is_trivially_copyable_v<State> && sizeof(State) <= sizeof(void*));

public:
    struct Entry {
        Node* node;
        State state;
    };
    static constexpr size_t kLookupFrom = 8;

    NodeBucket() : m_heap{nullptr, nullptr} {}
    NodeBucket(const NodeBucket&) = delete;
    NodeBucket& operator=(const NodeBucket&) = delete;
    NodeBucket(NodeBucket&& other) noexcept : NodeBucket() { *this = std::move(other); }
    NodeBucket& operator=(NodeBucket&& other) noexcept
    {
        if (this != &other) {
            Reset();
            if (other.m_heap.node) {
                m_one = other.m_one;
            } else {
                m_heap = other.m_heap;
            }
            other.m_heap = Heap{nullptr, nullptr};
        }
        return *this;
    }
    ~NodeBucket() { Reset(); }

    std::span<Entry> Entries()
    {
        if (m_heap.node) return {&m_one, 1};
        if (m_heap.many) return {m_heap.many->entries.data(), m_heap.many->entries.size()};
        return {};
    }
    std::span<const Entry> Entries() const { return const_cast<NodeBucket*>(this)->Entries(); }
    // The entry of that node, null when it is not in the bucket.
    Entry* Find(const Node* node)
    {
        if (Many* many = Listed(); many && many->lookup) {
            const uint32_t* position = many->lookup->positions.Find(node);
            return position ? &many->entries[*position] : nullptr;
        }
        for (Entry& entry : Entries())
            if (entry.node == node) return &entry;
        return nullptr;
    }
    bool Empty() const { return !m_heap.node && !m_heap.many; }
    // The new entry; entries of this bucket found before may move. keyOf(const Entry&) gives an
    // entry's key (a uint64_t), asked for while the bucket keeps its lookup; it must give the
    // same key for an entry for as long as the entry is in the bucket.
    template <typename KeyOf>
    Entry& Add(Node* node, const State& state, KeyOf&& keyOf)
    {
        if (Empty()) {
            m_one = Entry{node, state};
            return m_one;
        }
        if (m_heap.node) {
            auto* many = new Many{{m_one}, nullptr};
            m_heap = Heap{nullptr, many};
        }
        Many& many = *m_heap.many;
        Entry& added = many.entries.emplace_back(Entry{node, state});
        if (many.lookup) {
            const uint32_t position = static_cast<uint32_t>(many.entries.size() - 1);
            many.lookup->positions[node] = position;
            many.lookup->byKey.emplace(keyOf(added), position);
        } else if (many.entries.size() >= kLookupFrom) {
            many.lookup = std::make_unique<Lookup>();
            for (size_t i = 0; i < many.entries.size(); ++i) {
                many.lookup->positions[many.entries[i].node] = static_cast<uint32_t>(i);
                many.lookup->byKey.emplace(keyOf(many.entries[i]), static_cast<uint32_t>(i));
            }
        }
        return added;
    }
    Entry& Add(Node* node, const State& state)
    {
        return Add(node, state, [](const Entry&) { return uint64_t{0}; });
    }
    // The first entry in arrival order for which matches(Entry&) holds, asked of the entries whose
    // key is key (of every entry while the bucket keeps no lookup), in arrival order; null when
    // none holds. matches must be false, with no effect, for an entry of another key.
    template <typename Matches>
    Entry* FindFirst(uint64_t key, Matches&& matches)
    {
        Many* listed = Listed();
        if (!listed || !listed->lookup) {
            for (Entry& entry : Entries())
                if (matches(entry)) return &entry;
            return nullptr;
        }
        Many& many = *listed;
        const auto [from, to] = many.lookup->byKey.equal_range(key);
        std::vector<uint32_t> positions;
        for (auto it = from; it != to; ++it) positions.push_back(it->second);
        std::sort(positions.begin(), positions.end());
        for (uint32_t position : positions)
            if (matches(many.entries[position])) return &many.entries[position];
        return nullptr;
    }
    void Remove(const Node* node)
    {
        if (m_heap.node) {
            if (m_one.node == node) m_heap = Heap{nullptr, nullptr};
        } else if (m_heap.many) {
            Many& many = *m_heap.many;
            const auto at = std::find_if(many.entries.begin(), many.entries.end(),
                                         [node](const Entry& entry) { return entry.node == node; });
            if (at == many.entries.end()) return;
            const uint32_t removed = static_cast<uint32_t>(at - many.entries.begin());
            many.entries.erase(at);
            if (many.entries.empty()) {
                Reset();
            } else if (many.lookup) {
                // Rare (a few folders a tree drops): the later entries moved one place down.
                many.lookup->positions.Erase(node);
                for (size_t i = removed; i < many.entries.size(); ++i)
                    many.lookup->positions[many.entries[i].node] = static_cast<uint32_t>(i);
                auto& byKey = many.lookup->byKey;
                for (auto it = byKey.begin(); it != byKey.end();) {
                    if (it->second == removed) {
                        it = byKey.erase(it);
                        continue;
                    }
                    if (it->second > removed) it->second -= 1;
                    ++it;
                }
            }
        }
    }

private:
    struct Lookup {
        FlatMap<const Node*, uint32_t, nullptr> positions;  // node -> its place in the list
        std::unordered_multimap<uint64_t, uint32_t> byKey;  // key -> places of the entries of that key
    };
    struct Many {
        std::vector<Entry> entries;
        std::unique_ptr<Lookup> lookup;  // from kLookupFrom entries on
    };
    // One node inline (node set), or a list on the heap (node null, many set), or none.
    struct Heap {
        Node* node;
        Many* many;
    };
    // The list on the heap, null while one node or none is kept.
    Many* Listed() const { return m_heap.node ? nullptr : m_heap.many; }
    void Reset()
    {
        if (!m_heap.node) delete m_heap.many;
        m_heap = Heap{nullptr, nullptr};
    }
    // Entry and Heap begin with the same member, which tells which of them is stored.
    union {
        Entry m_one;
        Heap m_heap;
    };
};
