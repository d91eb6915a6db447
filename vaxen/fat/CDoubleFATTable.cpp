#include "fat/CDoubleFATTable.h"

CDoubleFATTable::~CDoubleFATTable()
{
    delete m_first;
    delete m_second;
}

uint32_t CDoubleFATTable::GetNextCluster(uint32_t cluster)
{
    if (m_first) {
        const uint32_t value = m_first->GetEntry(cluster);
        // An entry the first copy holds broken may still be sound in the second.
        if (value == kFATBrokenEntry && m_second) {
            const uint32_t other = m_second->GetEntry(cluster);
            if (other != kFATBrokenEntry) return other;
        }
        return value;
    }
    if (m_second) return m_second->GetEntry(cluster);
    return 0;
}

bool CDoubleFATTable::IsJoined(uint32_t cluster)
{
    if (m_first) return m_first->IsJoined(cluster);
    return m_second && m_second->IsJoined(cluster);
}
