#pragma once
// The lookup over a volume's two FAT copies: the first copy answers when it
// exists (the second standing in for the entries it holds broken), else the
// second, else every lookup is 0 (the chain is unknown).

#include "fat/IFATTable.h"
#include "fat/IRealFATTable.h"

class CDoubleFATTable : public IFATTable {
public:
    // Takes ownership of both copies; either may be null.
    CDoubleFATTable(IRealFATTable* first, IRealFATTable* second) : m_first(first), m_second(second) {}
    ~CDoubleFATTable() override;
    CDoubleFATTable(const CDoubleFATTable&) = delete;
    CDoubleFATTable& operator=(const CDoubleFATTable&) = delete;

    uint32_t GetNextCluster(uint32_t cluster) override;
    bool IsJoined(uint32_t cluster) override;

    const IRealFATTable* GetFirst() const { return m_first; }
    const IRealFATTable* GetSecond() const { return m_second; }

private:
    IRealFATTable* m_first;
    IRealFATTable* m_second;
};
