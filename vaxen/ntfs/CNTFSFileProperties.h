#pragma once
// What an MFT record says about one file or folder: name (UTF-8), size, attribute bits, times as
// stored (FILETIME), the deleted flag, the sector of its base record, its data runs and the
// extension records that hold more of its attributes. The runs are held only until a file node
// takes them (CNTFSFileNode::SetProperties): a scan keeps one copy of them per file, in the node.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nodes/CompactName.h"
#include "nodes/IFileProperties.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSDataRuns.h"

constexpr uint16_t kNTFSFileReadOnly = 0x0001;
constexpr uint16_t kNTFSFileHidden = 0x0002;
constexpr uint16_t kNTFSFileSystem = 0x0004;
constexpr uint16_t kNTFSFileDirectory = 0x0010;
constexpr uint16_t kNTFSFileArchive = 0x0020;
constexpr uint16_t kNTFSFileEncrypted = 0x0040;
constexpr uint16_t kNTFSFileCompressed = 0x0800;
// Bits of GetFlags: the record is not in use (a deleted file), its data's stated length is
// contradicted by the record itself (the size is what the record holds, the copy is marked), and a
// file (no folder) whose record gives no unnamed $DATA at all (its data cannot be read: marked too).
constexpr uint8_t kNTFSPropertyDeleted = 0x01;
constexpr uint8_t kNTFSPropertyLengthContradicted = 0x02;
constexpr uint8_t kNTFSPropertyNoData = 0x04;

class CNTFSFileProperties : public IFileProperties {
public:
    CNTFSFileProperties() = default;
    ~CNTFSFileProperties() override;
    CNTFSFileProperties(const CNTFSFileProperties&) = delete;
    CNTFSFileProperties& operator=(const CNTFSFileProperties&) = delete;

    // The name's stored length field (byte length, plus 1 after SetName).
    uint16_t GetPropertyType() override { return m_nameLength; }
    void SetName(const char* name) override;
    const char* GetName() override { return m_name.c_str(); }
    uint64_t GetSize() override { return static_cast<uint64_t>(m_size); }
    uint16_t GetAttributes() override { return m_attributes; }
    std::string GetExtension() override { return {}; }
    FILETIME GetCreateTime() override { return m_createTime; }
    FILETIME GetModifyTime() override { return m_modifyTime; }
    FILETIME GetAccessTime() override { return m_accessTime; }
    uint8_t GetFlags() override { return m_flags; }
    void SetFlags(uint8_t flags) override { m_flags = flags; }
    // A copy of the runs held, owned by the caller; null when none are held (none were found, or
    // a node took them).
    IDataRunList* GetDataRunList() override;
    // A copy with its own name, runs and extension-record list.
    IFileProperties* Clone() override;

    uint64_t GetRecordSector() const { return m_recordSector; }
    const NTFSExtensionRecordRefs* GetExtensionRecords() const { return m_extensionRecords.get(); }
    void SetExtensionRecords(std::unique_ptr<NTFSExtensionRecordRefs> refs)
    {
        m_extensionRecords = std::move(refs);
    }
    int64_t GetSignedSize() const { return m_size; }
    void SetSize(int64_t size) { m_size = size; }
    // Holds a copy of list in place of the runs held so far (null changes nothing); the list stays
    // the caller's. A sparse or otherwise negative start is held as -1.
    void SetRunList(IDataRunList* list);
    // Holds list itself, as it is (null: none), in place of the runs held so far.
    void AdoptRunList(IDataRunList* list)
    {
        if (m_runs) m_runs->Release();
        m_runs = list;
    }
    // The runs held (null when none), still the properties'.
    IDataRunList* GetRunList() const { return m_runs; }
    // Takes every property of other, its runs and extension records too (other keeps none of them).
    void TakeFrom(CNTFSFileProperties& other);
    // Hands the runs held to the caller and holds none.
    IDataRunList* TakeRunList()
    {
        IDataRunList* runs = m_runs;
        m_runs = nullptr;
        return runs;
    }

    // Filled by the builder.
    void SetNameBytes(std::string_view name)
    {
        m_name = name;
        m_nameLength = static_cast<uint16_t>(m_name.size());
    }
    void SetAttributes(uint16_t attributes) { m_attributes = attributes; }
    void SetTimes(FILETIME create, FILETIME modify, FILETIME access)
    {
        m_createTime = create;
        m_modifyTime = modify;
        m_accessTime = access;
    }
    void SetRecordSector(uint64_t sector) { m_recordSector = sector; }

private:
    // Laid out without padding: a scan holds one of these per file.
    CompactName m_name;
    int64_t m_size = 0;
    FILETIME m_createTime = 0;
    FILETIME m_modifyTime = 0;
    FILETIME m_accessTime = 0;
    uint64_t m_recordSector = 0;
    IDataRunList* m_runs = nullptr;  // owned; null when none are held
    std::unique_ptr<NTFSExtensionRecordRefs> m_extensionRecords;
    uint16_t m_nameLength = 0;
    uint16_t m_attributes = 0;
    uint8_t m_flags = 0;
};

CNTFSFileProperties* CreateNTFSFileProperties();
