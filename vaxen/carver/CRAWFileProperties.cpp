/*
 * Holds a carved item's size, time text and single run list, which it owns until TakeDataRunList
 * hands it over.
 */
#include "carver/CRAWFileProperties.h"

#include "nodes/CFileNode.h"
#include "raw/CRawFileInfo.h"

CRAWFileProperties* CreateRAWFileProperties()
{
    return new CRAWFileProperties();
}

CRAWFileProperties::~CRAWFileProperties()
{
    if (m_runs) m_runs->Release();
}

bool CRAWFileProperties::SetFromInfo(const CRawFileInfo& info, uint32_t sectorSize)
{
    m_size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
    m_text = info.timeText;
    if (m_runs) m_runs->Release();
    const uint64_t unit = sectorSize ? sectorSize : 512;
    DataRun run;
    run.start = info.startSector;
    // Rounds up without adding to the size first, so nothing overflows: 1025 bytes in sectors of
    // 512 give 2 + 1 = 3.
    run.length = m_size / unit + (m_size % unit ? 1 : 0);
    // One run: the node keeps it inside itself and lets go of this list at once.
    m_runs = CInlineRunList::NewOnHeap(run, kDataRunListPlain, false, 0);
    return m_runs != nullptr;
}

IDataRunList* CRAWFileProperties::TakeDataRunList()
{
    IDataRunList* runs = m_runs;
    // Cleared so that the destructor does not release the list too; a second call returns null.
    m_runs = nullptr;
    return runs;
}
