#pragma once
// Per-file metadata that FAT and NTFS nodes keep and forward their name, size, attribute, time,
// deleted-flag and name-setting operations to. Carved files have a properties class of their own.

#include <cstdint>
#include <string>

#include "nodes/EngineTypes.h"

class IDataRunList;

class IFileProperties {
public:
    virtual ~IFileProperties() = default;

    virtual uint16_t GetPropertyType() = 0;      // type tag of the implementation
    virtual void SetName(const char* name) = 0;  // replaces the name with a copy
    virtual const char* GetName() = 0;
    virtual uint64_t GetSize() = 0;
    virtual uint16_t GetAttributes() = 0;
    virtual std::string GetExtension() = 0;  // empty where the file system has no separate one
    virtual FILETIME GetCreateTime() = 0;
    virtual FILETIME GetModifyTime() = 0;
    virtual FILETIME GetAccessTime() = 0;
    virtual uint8_t GetFlags() = 0;  // bit 0 deleted
    virtual void SetFlags(uint8_t flags) = 0;
    virtual IDataRunList* GetDataRunList() = 0;
    virtual IFileProperties* Clone() = 0;  // an independent copy, owned by the caller

    // Slots after the fixed ones.
    //
    // Takes every property of other: name (through SetName of other's GetName), flags, attributes,
    // the raw directory-entry bytes where the file system keeps them, the three times and the size;
    // never the ids (the tree builder calls it only for two folders with equal ids and parent ids).
    // The FAT properties implement it; the default changes nothing. Returns this.
    virtual IFileProperties* CopyFrom(IFileProperties* /*other*/) { return this; }
};
