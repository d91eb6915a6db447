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

// Whether a Value of all zero bits is its value-initialised self (a free slot of a table of such
// values needs no construction). True for arithmetic and pointer types; a class says so by
// specialising this.
template <typename Value>
struct ZeroBitsIsEmpty : std::bool_constant<std::is_arithmetic_v<Value> || std::is_pointer_v<Value>> {
};

// The slot array of a table: zero-filled memory, where a slot of all zero bits is a free one. An
// array of 2 MiB or more is mapped from the kernel: its pages come zeroed, cost nothing until a slot
// on them is first written (nothing touches a fresh array twice, once to zero it and once to fill
// it), and lie on huge pages where the kernel offers them (madvise mode): a million nodes make
// tables of tens of MiB, probed at random places, and on 4 KiB pages nearly every probe also missed
// the page-table cache. Slots of a Value for which ZeroBitsIsEmpty does not hold are constructed.
template <typename Slot>
class SlotArray {
public:
    static constexpr size_t kHugePage = size_t{2} << 20;

    SlotArray() = default;
    explicit SlotArray(size_t count)
    {
        if (count == 0) return;
        if (count > (SIZE_MAX - kHugePage) / sizeof(Slot)) throw std::bad_alloc();
        const size_t bytes = count * sizeof(Slot);
        if (bytes < kHugePage) {
            m_slots = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
            if (!m_slots) throw std::bad_alloc();
        } else {
            // Mapped one huge page longer, then trimmed to a huge-page boundary at both ends.
            const size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            void* memory = mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (memory == MAP_FAILED) throw std::bad_alloc();
            const uintptr_t at = reinterpret_cast<uintptr_t>(memory);
            const uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
            if (aligned > at) munmap(memory, aligned - at);
            if (aligned - at < kHugePage)
                munmap(reinterpret_cast<void*>(aligned + mapped), kHugePage - (aligned - at));
            madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);  // a hint only
            m_slots = reinterpret_cast<Slot*>(aligned);
            m_mapped = mapped;
        }
        m_count = count;
        if constexpr (!Slot::kZeroIsFree)
            for (size_t i = 0; i < count; ++i) new (&m_slots[i]) Slot();
    }
    SlotArray(const SlotArray&) = delete;
    SlotArray& operator=(const SlotArray&) = delete;
    SlotArray(SlotArray&& other) noexcept { Swap(other); }
    SlotArray& operator=(SlotArray&& other) noexcept
    {
        SlotArray().Swap(*this);
        Swap(other);
        return *this;
    }
    ~SlotArray()
    {
        if (!m_slots) return;
        // A free slot holds a value-initialised Value, which owns nothing; only used ones are ended.
        if constexpr (!std::is_trivially_destructible_v<Slot>)
            for (size_t i = 0; i < m_count; ++i)
                if (m_slots[i].Used()) m_slots[i].~Slot();
        if (m_mapped)
            munmap(m_slots, m_mapped);
        else
            std::free(m_slots);
    }
    void Swap(SlotArray& other) noexcept
    {
        std::swap(m_slots, other.m_slots);
        std::swap(m_count, other.m_count);
        std::swap(m_mapped, other.m_mapped);
    }

    Slot& operator[](size_t i) { return m_slots[i]; }
    const Slot& operator[](size_t i) const { return m_slots[i]; }
    size_t Size() const { return m_count; }
    Slot* begin() { return m_slots; }
    Slot* end() { return m_slots + m_count; }

private:
    Slot* m_slots = nullptr;
    size_t m_count = 0;
    size_t m_mapped = 0;  // bytes mapped, 0 for an array from the heap
};

// Key -> Value. kEmpty marks a free slot; the one entry whose key is kEmpty itself lives beside the
// array, so every key value can be stored. A slot keeps its key XOR kEmpty, so that a free slot is
// all zero bits and a table's fresh array needs no filling.
template <typename Key, typename Value, Key kEmpty>
class FlatMap {
    static_assert(sizeof(Key) <= sizeof(uint64_t) && (std::is_integral_v<Key> || std::is_pointer_v<Key>));

public:
    Value* Find(Key key)
    {
        if (key == kEmpty) return m_hasEmptyKey ? &m_emptyKeyValue : nullptr;
        if (m_slots.Size() == 0) return nullptr;
        const uint64_t code = Code(key);
        for (size_t i = Home(code);; i = Next(i)) {
            if (m_slots[i].code == code) return &m_slots[i].value;
            if (m_slots[i].code == 0) return nullptr;
        }
    }

    // Asks the processor for the slot where a lookup of key begins, so that a loop over many keys
    // can look some steps ahead and not wait for memory at each one.
    void Prefetch(Key key) const
    {
        if (key != kEmpty && m_slots.Size() != 0) __builtin_prefetch(&m_slots[Home(Code(key))]);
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
        if ((m_size + 1) * 4 > m_slots.Size() * 3) Rehash(GrownSize());
        const uint64_t code = Code(key);
        size_t i = Home(code);
        for (; m_slots[i].code != 0; i = Next(i))
            if (m_slots[i].code == code) return m_slots[i].value;
        m_slots[i].code = code;
        m_size += 1;
        return m_slots[i].value;
    }

    // Makes room for that many entries at once. Throws std::bad_alloc when there is no room; the
    // table is unchanged then.
    void Reserve(size_t entries)
    {
        if (entries > kMostEntries) throw std::bad_alloc();
        const size_t slots = SlotsFor(entries);
        if (slots > m_slots.Size()) Rehash(slots);
    }

    // Grows the table as inserting that many more entries would, at once, so that those inserts
    // move nothing: slots asked for ahead (Prefetch) stay where they are.
    void MakeRoomFor(size_t more)
    {
        if (more > kMostEntries - m_size) throw std::bad_alloc();
        while ((m_size + more) * 4 > m_slots.Size() * 3) Rehash(GrownSize());
    }

    // A hint: about that many entries will come. The table then grows toward room for them, no
    // larger than they need, in steps of eight times its size instead of doubling, so that a count
    // known up front spares most of the moves of the doublings (each moved every entry into fresh
    // pages), while a count that never comes costs at most sixteen times the room of the entries
    // that did.
    void Expect(size_t entries) { m_expected = std::min(entries, kMostEntries); }

    bool Erase(Key key)
    {
        if (key == kEmpty) {
            if (!m_hasEmptyKey) return false;
            m_hasEmptyKey = false;
            m_emptyKeyValue = Value();
            m_size -= 1;
            return true;
        }
        if (m_slots.Size() == 0) return false;
        const uint64_t code = Code(key);
        size_t i = Home(code);
        while (m_slots[i].code != code) {
            if (m_slots[i].code == 0) return false;
            i = Next(i);
        }
        // Backward shift: move later entries of the probe run into the hole so no probe stops early.
        for (size_t j = Next(i); m_slots[j].code != 0; j = Next(j)) {
            const size_t home = Home(m_slots[j].code);
            const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                m_slots[i].code = m_slots[j].code;
                m_slots[i].value = std::move(m_slots[j].value);
                i = j;
            }
        }
        m_slots[i].code = 0;
        m_slots[i].value = Value();
        m_size -= 1;
        return true;
    }

    void Clear()
    {
        SlotArray<Slot>().Swap(m_slots);
        m_size = 0;
        m_hasEmptyKey = false;
        m_emptyKeyValue = Value();
    }

    size_t Size() const { return m_size; }

    // f(key, value&) for every entry; the table must not change meanwhile.
    template <typename F>
    void ForEach(F&& f)
    {
        for (Slot& slot : m_slots)
            if (slot.code != 0) f(Decode(slot.code), slot.value);
        if (m_hasEmptyKey) f(kEmpty, m_emptyKeyValue);
    }

private:
    static constexpr size_t kFirstSlots = 64;
    static constexpr size_t kMostEntries = SIZE_MAX / 8;

    static size_t SlotsFor(size_t entries) { return std::max(kFirstSlots, (entries * 4 + 2) / 3 + 1); }
    // The size of the next array once this one is full: twice this one, or with an expected count
    // beyond that, the next of the steps of eight times that end at the room for that count.
    size_t GrownSize() const
    {
        const size_t doubled = m_slots.Size() == 0 ? kFirstSlots : m_slots.Size() * 2;
        const size_t wanted = m_expected == 0 ? 0 : SlotsFor(m_expected);
        if (wanted <= doubled) return doubled;
        size_t next = wanted;
        while (next / 8 >= doubled) next = (next + 7) / 8;
        return next;
    }

    struct Slot {
        static constexpr bool kZeroIsFree = ZeroBitsIsEmpty<Value>::value;
        uint64_t code = 0;  // the key XOR kEmpty; 0 in a free slot
        Value value{};
        bool Used() const { return code != 0; }
    };

    static uint64_t Bits(Key key)
    {
        if constexpr (std::is_pointer_v<Key>)
            return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
        else
            return static_cast<uint64_t>(key);
    }
    static uint64_t Code(Key key) { return Bits(key) ^ Bits(kEmpty); }
    static Key Decode(uint64_t code)
    {
        const uint64_t bits = code ^ Bits(kEmpty);
        if constexpr (std::is_pointer_v<Key>)
            return reinterpret_cast<Key>(static_cast<uintptr_t>(bits));
        else
            return static_cast<Key>(bits);
    }

    // The slot where the probe for code begins: the mixed code scaled to the table's size (any
    // size, not only a power of two).
    size_t Home(uint64_t x) const
    {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>((static_cast<unsigned __int128>(x) * m_slots.Size()) >> 64);
    }
    size_t Next(size_t i) const { return i + 1 == m_slots.Size() ? 0 : i + 1; }

    // Moves every entry into a fresh array of that many slots.
    void Rehash(size_t count)
    {
        SlotArray<Slot> fresh(count);
        fresh.Swap(m_slots);
        for (Slot& slot : fresh) {
            if (slot.code == 0) continue;
            size_t i = Home(slot.code);
            while (m_slots[i].code != 0) i = Next(i);
            m_slots[i].code = slot.code;
            m_slots[i].value = std::move(slot.value);
        }
    }

    SlotArray<Slot> m_slots;
    size_t m_size = 0;
    size_t m_expected = 0;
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

// An empty bucket is all zero bits (no node inline, no list).
template <typename Node, typename State>
struct ZeroBitsIsEmpty<NodeBucket<Node, State>> : std::true_type {
};

// Which 64-bit keys were added, with no false "absent" and a few false "maybe": a Bloom filter of
// three bits per key, all in one 64-byte block, sized for a count given up front at about a byte
// per key. It answers from one cache line of a table an eighth the size of the index it guards,
// so an index can learn that a new key is absent without a miss into its own slots.
class KeyFilter {
public:
    KeyFilter() = default;
    // Room for about that many keys; at least 4 KiB. Throws std::bad_alloc when there is no room.
    explicit KeyFilter(size_t keys)
    {
        size_t blocks = 64;
        while (blocks * sizeof(Block) < keys && blocks < (size_t{1} << 30)) blocks *= 2;
        m_blocks = SlotArray<Block>(blocks);
    }
    bool Enabled() const { return m_blocks.Size() != 0; }
    void Add(uint64_t key)
    {
        const uint64_t h = Mix(key);
        Block& block = m_blocks[h & (m_blocks.Size() - 1)];
        for (int i = 0; i < 3; ++i) block.words[Word(h, i)] |= Bit(h, i);
    }
    bool MayHold(uint64_t key) const
    {
        const uint64_t h = Mix(key);
        const Block& block = m_blocks[h & (m_blocks.Size() - 1)];
        for (int i = 0; i < 3; ++i)
            if (!(block.words[Word(h, i)] & Bit(h, i))) return false;
        return true;
    }
    void Prefetch(uint64_t key) const { __builtin_prefetch(&m_blocks[Mix(key) & (m_blocks.Size() - 1)]); }

private:
    struct Block {
        static constexpr bool kZeroIsFree = true;
        uint64_t words[8];
        bool Used() const { return false; }
    };
    static uint64_t Mix(uint64_t x)
    {
        x ^= x >> 31;
        x *= 0x7fb5d329728ea185ULL;
        x ^= x >> 27;
        x *= 0x81dadef4bc2dd44dULL;
        return x ^ (x >> 33);
    }
    // The low 32 bits of the mixed key choose its block, the next 27 its three bits there.
    static size_t Word(uint64_t h, int i) { return (h >> (32 + 9 * i)) & 7; }
    static uint64_t Bit(uint64_t h, int i) { return uint64_t{1} << ((h >> (35 + 9 * i)) & 63); }

    SlotArray<Block> m_blocks;
};
