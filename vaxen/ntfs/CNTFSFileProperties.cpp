/*
 * Carries out the copying and ownership rules of a file's properties. The run list is a raw owned
 * pointer: it is released on destruction and replacement, cloned for GetDataRunList and Clone, and
 * moved by TakeFrom. SetRunList instead builds a new list from the caller's runs, resident or not
 * according to the type of the list given.
 */
#include "ntfs/CNTFSFileProperties.h"

#include <new>

CNTFSFileProperties* CreateNTFSFileProperties()
{
    return new (std::nothrow) CNTFSFileProperties();
}

void CNTFSFileProperties::SetName(const char* name)
{
    if (!name) return;
    m_name = name;
    // "a.txt" is stored with length 6 here, but with 5 by SetNameBytes.
    m_nameLength = static_cast<uint16_t>(m_name.size() + 1);
}

CNTFSFileProperties::~CNTFSFileProperties()
{
    if (m_runs) m_runs->Release();
}

IDataRunList* CNTFSFileProperties::GetDataRunList()
{
    return m_runs ? m_runs->Clone() : nullptr;
}

IFileProperties* CNTFSFileProperties::Clone()
{
    auto* copy = new (std::nothrow) CNTFSFileProperties();
    if (!copy) return nullptr;
    copy->m_name = m_name;
    copy->m_nameLength = m_nameLength;
    copy->m_size = m_size;
    copy->m_attributes = m_attributes;
    copy->m_createTime = m_createTime;
    copy->m_modifyTime = m_modifyTime;
    copy->m_accessTime = m_accessTime;
    copy->m_flags = m_flags;
    copy->m_recordSector = m_recordSector;
    // A copy without its runs would pass for a file that has none, so a null from the list's Clone
    // drops the whole copy.
    if (m_runs && !(copy->m_runs = m_runs->Clone())) {
        delete copy;
        return nullptr;
    }
    if (m_extensionRecords)
        copy->m_extensionRecords = std::make_unique<NTFSExtensionRecordRefs>(*m_extensionRecords);
    return copy;
}

void CNTFSFileProperties::TakeFrom(CNTFSFileProperties& other)
{
    if (&other == this) return;
    m_name = other.m_name;
    m_nameLength = other.m_nameLength;
    m_size = other.m_size;
    m_attributes = other.m_attributes;
    m_createTime = other.m_createTime;
    m_modifyTime = other.m_modifyTime;
    m_accessTime = other.m_accessTime;
    m_flags = other.m_flags;
    m_recordSector = other.m_recordSector;
    // TakeRunList empties other before the list is held here, so just one of the two objects will
    // release it.
    AdoptRunList(other.TakeRunList());
    m_extensionRecords = std::move(other.m_extensionRecords);
}

void CNTFSFileProperties::SetRunList(IDataRunList* list)
{
    if (!list) return;
    IDataRunList* copy = nullptr;
    if (list->GetListType() == kDataRunListNTFSResident) {
        const DataRun* first = list->GetFirstRun();
        auto* resident = new (std::nothrow) CResidentNTFSDataRunList();
        if (resident && first) {
            resident->SetRun(first->start, first->length,
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list->GetResidentData())));
        }
        copy = resident;
    } else {
        auto* runs = new (std::nothrow) CNoneResidentNTFSDataRunList();
        if (runs) {
            // The list keeps the walk's place itself, so a walk the caller had under way on it is
            // lost.
            for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun())
                runs->AppendRun(DataRun{run->start < 0 ? -1 : run->start, run->length});
        }
        copy = runs;
    }
    // The old list is released only after the new one is built, so list may be the very list held
    // here. If no new list could be allocated, none is held afterwards.
    if (m_runs) m_runs->Release();
    m_runs = copy;
    // A list without runs is held as none.
    if (m_runs && !m_runs->GetFirstRun()) {
        m_runs->Release();
        m_runs = nullptr;
    }
}
