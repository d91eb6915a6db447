/*
 * Deletes the carried volume and nulls the pointer, so a repeated call does nothing.
 */
#include "HFSPlusLib/CHFSPlusPrivateData.h"

#include "HFSPlusLib/CHFSPlusVolume.h"

void CHFSPlusPrivateData::ReleaseData()
{
    delete m_volume;
    m_volume = nullptr;
}
