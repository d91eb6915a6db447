#pragma once
// A carver analyser recognises one file format by its header sector. The carving
// searcher asks the registry's analysers whether a sector starts a file, creates a
// tracker for each candidate and lets the analyser walk candidates whose end needs
// a look ahead; the FAT start-cluster recovery asks the same header checks.
//
// Analysers keep state between a match and the CreateRawFileInfo call that follows
// it on the same object, so one object serves one scan at a time.

#include <cstdint>
#include <span>
#include <string>

#include "raw/CRawFileInfo.h"

class IStorageDevice;
class ISpecialRawFileAnalyser;

// The newer analysers (a header check and a tracker fed sector by sector, many owning an older
// File... analyser for the last walk over the device) sit in three namespaces, kept under the names
// they are known by; the names say nothing of what the analysers do, and a type's analyser is found
// through the catalogue (RawFileTypeCatalogue.cpp), never by its namespace.
//   RawSpeed: most formats whose header gives the size or whose tracker finds the end alone (PNG, PSD,
// RAR, TAR, gzip, RTF, HTML, mail and key stores, most audio and video containers).
//   BruteForce: formats followed structure by structure until the file ends (JPEG, TIFF, MP3, MOV and
// MP4, PDF, GIF, EPS, DWG, DXF).
//   Tolvik: a smaller group (Canon CRW, Sigma X3F, SVG, installer packages, media streams, Office tags).

class IRawFileAnalyser {
public:
    explicit IRawFileAnalyser(uint32_t ownTypeId = 0xFFFFFFFF) : m_ownTypeId(ownTypeId) {}
    virtual ~IRawFileAnalyser() = default;
    IRawFileAnalyser(const IRawFileAnalyser&) = delete;
    IRawFileAnalyser& operator=(const IRawFileAnalyser&) = delete;

    // Reads the candidate forward from the device and sets its size (and may set its
    // name stem, group and time text); true when it succeeded. The default reads
    // nothing: the size came from the header.
    virtual bool FindFileEnd(CRawFileInfo* /*info*/, IStorageDevice* /*device*/) { return true; }
    // Holds an end found from the file's own tables against the bytes those tables point at on the
    // device; where they do not hold, shortens the size to the first place that fails and marks the
    // end as guessed. The default trusts the tables.
    virtual void ProveExtent(CRawFileInfo* /*info*/, IStorageDevice* /*device*/) {}
    // 1 when the sector (its bytes, one device sector) starts a file of this type;
    // sets the scratch record's type id and, when the header gives it, its size.
    // Keyed lookups take only 1 as a match, the keyless list any non-zero value.
    virtual int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) = 0;
    virtual std::string GetPrimaryTag() { return {}; }
    virtual std::string GetSecondaryTag() { return {}; }
    // A new tracker owned by the caller; null makes the carver ignore the match.
    virtual CRawFileInfo* CreateRawFileInfo() { return new CRawFileInfo(); }
    // Non-null: keyed lookups call its MatchHeaderInBlock instead of MatchHeader.
    virtual ISpecialRawFileAnalyser* GetSpecialAnalyser() { return nullptr; }

    uint32_t GetOwnTypeId() const { return m_ownTypeId; }

private:
    uint32_t m_ownTypeId;
};
