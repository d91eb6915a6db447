#pragma once
// A summary of one base FILE record: its number, its parent's number, whether it is a directory,
// its sector, and the properties built for it until a file node takes them.

#include <cstdint>
#include <span>

class CNTFSFileProperties;

class CCommonFileRecordInfo {
public:
    CCommonFileRecordInfo() = default;
    ~CCommonFileRecordInfo();
    CCommonFileRecordInfo(const CCommonFileRecordInfo&) = delete;
    CCommonFileRecordInfo& operator=(const CCommonFileRecordInfo&) = delete;

    // From a valid base record (the bytes as read): directory flag from the header, parent from the
    // second $FILE_NAME when it is at least 5, else the first when at least 5, else -1; record number
    // from the header's own field when the record has one, else -1. False for anything else.
    bool Load(std::span<const uint8_t> record, uint64_t sector);
    // The same from a record already checked and fixed up.
    bool LoadFixed(std::span<const uint8_t> fixedRecord, uint64_t sector);

    uint32_t isDirectory = 0;
    uint64_t recordSector = 0;
    int64_t parentRecord = -1;
    CNTFSFileProperties* properties = nullptr;  // owned until a node takes them
    int64_t recordNumber = -1;
};
