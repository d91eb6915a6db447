#include "fat/CDoubleFATTable.h"

CDoubleFATTable::~CDoubleFATTable()
{
    delete m_first;
    delete m_second;
}

uint32_t CDoubleFATTable::GetNextCluster(uint32_t cluster)
{
    if (m_first) return m_first->GetEntry(cluster);
    if (m_second) return m_second->GetEntry(cluster);
    return 0;
}
