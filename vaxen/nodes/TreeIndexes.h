#pragma once
// The tree builder's indexes: hash tables with open addressing (linear probing, backward-shift
// removal), so that a lookup costs one probe into one array and a node costs no allocation of its
// own. A scan can report millions of nodes; with node-based tables every lookup chased two pointers
// into memory scattered over the whole heap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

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
        std::vector<Slot> old;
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

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_size = 0;
    bool m_hasEmptyKey = false;
    Value m_emptyKeyValue{};
};

// The nodes that share one id, in arrival order. Almost every id has one node, which is kept inline.
template <typename Node>
class NodeBucket {
public:
    NodeBucket() = default;
    NodeBucket(const NodeBucket&) = delete;
    NodeBucket& operator=(const NodeBucket&) = delete;
    NodeBucket(NodeBucket&& other) noexcept { *this = std::move(other); }
    NodeBucket& operator=(NodeBucket&& other) noexcept
    {
        if (this != &other) {
            delete m_many;
            m_one = std::exchange(other.m_one, nullptr);
            m_many = std::exchange(other.m_many, nullptr);
        }
        return *this;
    }
    ~NodeBucket() { delete m_many; }

    std::span<Node* const> Nodes() const
    {
        if (m_many) return {m_many->data(), m_many->size()};
        return m_one ? std::span<Node* const>(&m_one, 1) : std::span<Node* const>();
    }
    bool Empty() const { return !m_one && !m_many; }
    void Add(Node* node)
    {
        if (!m_one && !m_many) {
            m_one = node;
        } else {
            if (!m_many) m_many = new std::vector<Node*>{m_one};
            m_many->push_back(node);
        }
    }
    void Remove(Node* node)
    {
        if (m_many) {
            std::erase(*m_many, node);
            if (m_many->empty()) {
                delete m_many;
                m_many = nullptr;
                m_one = nullptr;
            }
        } else if (m_one == node) {
            m_one = nullptr;
        }
    }

private:
    Node* m_one = nullptr;
    std::vector<Node*>* m_many = nullptr;
};
