#pragma once
// A carver analyser recognises one file format by its header sector. The FAT
// start-cluster recovery asks the registry's analysers whether a sector starts
// a file; the carver drives the rest.

#include <cstdint>
#include <string>

#include "raw/CRawFileInfo.h"

class IStorageDevice;
class ISpecialRawFileAnalyser;

class IRawFileAnalyser {
public:
    explicit IRawFileAnalyser(uint32_t ownTypeId = 0xFFFFFFFF) : m_ownTypeId(ownTypeId) {}
    virtual ~IRawFileAnalyser() = default;
    IRawFileAnalyser(const IRawFileAnalyser&) = delete;
    IRawFileAnalyser& operator=(const IRawFileAnalyser&) = delete;

    // Reads the candidate forward from the device and sets its size; the default
    // reads nothing (the size came from the header).
    virtual bool FindFileEnd(CRawFileInfo* /*info*/, IStorageDevice* /*device*/) { return true; }
    // Non-zero when the sector (one device sector) starts a file of this type;
    // may set the scratch record's type id and size.
    virtual int MatchHeader(const uint8_t* sector, CRawFileInfo* info) = 0;
    virtual std::string GetPrimaryTag() { return {}; }
    virtual std::string GetSecondaryTag() { return {}; }
    // A new tracker owned by the caller.
    virtual CRawFileInfo* CreateRawFileInfo() { return new CRawFileInfo(); }
    virtual ISpecialRawFileAnalyser* GetSpecialAnalyser() { return nullptr; }

    uint32_t GetOwnTypeId() const { return m_ownTypeId; }

private:
    uint32_t m_ownTypeId;
};
