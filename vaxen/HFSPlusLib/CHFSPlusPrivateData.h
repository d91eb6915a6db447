#pragma once
// The quick search's volume, carried in the partition record it reports so that the volume outlives
// the search for the nodes that read through it.

#include "nodes/IPrivateData.h"

class CHFSPlusVolume;

class CHFSPlusPrivateData : public IPrivateData {
public:
    explicit CHFSPlusPrivateData(CHFSPlusVolume* volume) : m_volume(volume) {}
    // Leaves the volume alone: ReleaseData frees it.
    ~CHFSPlusPrivateData() override = default;
    CHFSPlusPrivateData(const CHFSPlusPrivateData&) = delete;
    CHFSPlusPrivateData& operator=(const CHFSPlusPrivateData&) = delete;

    // Destroys the volume and forgets it.
    void ReleaseData() override;
    CHFSPlusVolume* GetVolume() const { return m_volume; }

private:
    CHFSPlusVolume* m_volume;
};
