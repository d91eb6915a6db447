/*
 * Files a grouped carved file under root, optional Office and group folders, making just the
 * folders that are not recorded yet. AddGroupedFile drives the rest: the static lookups give fixed
 * negative ids and the folder key, CreateFolderNode queues new folders in m_newFolders, and the
 * builder is then offered the file first and the folders after it. m_roots and m_folders carry
 * over between calls, while m_newFolders serves one call.
 */
#include "carver/CRawGroupFolders.h"

#include "carver/CRAWFileNode.h"
#include "carver/RawCarvedCounters.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"

namespace {

uint64_t IdOf(int64_t id)
{
    return static_cast<uint64_t>(id);  // negative ids as their two's complement
}

}  // namespace

bool CRawGroupFolders::GetRootOf(int32_t kind, const char** name, int64_t* id)
{
    // Indexed by kind, so the row order must match the kind values.
    static constexpr struct {
        const char* name;
        int64_t id;
    } kRoots[] = {{"Artists", -14}, {"Camera", -15}, {"Office", -13}, {"MOV", -8}, {"PDF", -7}, {"AI", -6}};
    if (kind < 0 || kind > 5) return false;
    *name = kRoots[kind].name;
    *id = kRoots[kind].id;
    return true;
}

bool CRawGroupFolders::GetOfficeFolderOf(uint32_t typeId, const char** name, int64_t* id)
{
    switch (typeId) {
        case kRawTypeXLS:
        case kRawTypeXLSX:
            *name = "Excel";
            *id = -11;
            return true;
        case kRawTypeDOC:
        case kRawTypeDOCX:
            *name = "Word";
            *id = -12;
            return true;
        case kRawTypePPT:
        case kRawTypePPTX:
            *name = "PowerPoint";
            *id = -10;
            return true;
        default:
            return false;
    }
}

// The suffix keeps equal group names of different kinds or Office types apart: group "Plan" gives
// "Plan_Excel" for an XLS file and "Plan_Word" for a DOC file.
std::string CRawGroupFolders::GetGroupFolderName(int32_t kind, uint32_t typeId, const std::string& group)
{
    switch (kind) {
        case kRawGroupArtists:
            return group + "_MP3";
        case kRawGroupCamera:
            return group + "_CAMERA";
        case kRawGroupOffice: {
            const char* name = nullptr;
            int64_t id = 0;
            return GetOfficeFolderOf(typeId, &name, &id) ? group + "_" + name : group;
        }
        case kRawGroupMov:
            return group + "_MOV";
        case kRawGroupPdf:
            return group + "_PDF";
        default:
            return group;
    }
}

CRAWFileNode* CRawGroupFolders::CreateFolderNode(uint64_t parentId, uint64_t nodeId, const std::string& name,
                                                 uint32_t sectorSize)
{
    CRawFileInfo temporary;
    temporary.startSector = -1;
    temporary.SetName(name);
    auto* folder = new CRAWFileNode();
    folder->SetSearcherType(kSearcherLabelRAW);
    folder->Init(&temporary, CRAWFileNode::kFolder, parentId, nodeId, sectorSize);
    // Inserting at the front puts children before parents: a first Excel file queues its group
    // folder, then Excel, then Office.
    m_newFolders.insert(m_newFolders.begin(), folder);
    return folder;
}

bool CRawGroupFolders::AddGroupedFile(CRawFileInfo* info, IDirectoryTreeBuilder* builder, uint32_t sectorSize)
{
    RawGroupKind kind = kRawGroupNone;
    std::string group;
    info->GetGroup(&kind, &group);
    if (kind == kRawGroupNone || !builder) return false;
    const char* rootName = nullptr;
    int64_t rootId = 0;
    if (!GetRootOf(kind, &rootName, &rootId)) return false;
    m_newFolders.clear();
    RawCarvedCounters& counters = RawCarvedCounters::Instance();

    const std::string key = GetGroupFolderName(kind, info->typeId, group);
    uint64_t groupId = 0;
    auto found = m_folders.find(key);
    const bool rootMade = !m_roots.count(kind);
    // A known group needs no new folders; the file just goes under the recorded id.
    if (found != m_folders.end()) {
        groupId = found->second;
    } else {
        if (rootMade) CreateFolderNode(kLabelRootId, IdOf(rootId), rootName, sectorSize);
        uint64_t parent = IdOf(rootId);
        if (kind == kRawGroupOffice) {
            const char* officeName = nullptr;
            int64_t officeId = 0;
            // Checked before a grouped id is taken, so giving up here uses none. m_roots is not
            // marked yet either, so a later file makes the root again.
            if (!GetOfficeFolderOf(info->typeId, &officeName, &officeId)) {
                // No Office folder for this type: nothing is handed over, the file goes ungrouped.
                for (CRAWFileNode* folder : m_newFolders) folder->Release();
                m_newFolders.clear();
                return false;
            }
            // Office folders are recorded under their bare name, such as "Excel", in the same map
            // as the group keys.
            if (!m_folders.count(officeName))
                CreateFolderNode(IdOf(rootId), IdOf(officeId), officeName, sectorSize);
            parent = IdOf(officeId);
        }
        // Groups and files draw on one counter: starting at 2001, a new group gets 2001, its first
        // file 2002 and its second 2003.
        groupId = counters.groupedIdCounter++;
        CreateFolderNode(parent, groupId, group, sectorSize);
    }

    auto* file = new CRAWFileNode();
    file->SetSearcherType(kSearcherLabelRAW);
    file->Init(info, CRAWFileNode::kFile, groupId, counters.groupedIdCounter++, sectorSize);
    const bool placed = builder->AddNode(file, kSearcherLabelRAW);
    // A refused file does not end the call: the new folders are still offered below, and the
    // result reports only the file.
    if (!placed) file->Release();
    // The folders follow the file, newest first; each is recorded once the builder holds it.
    for (CRAWFileNode* folder : m_newFolders) {
        // Id and name are read before the hand-over, so the node is not needed for the records
        // below.
        const uint64_t id = folder->GetId();
        const std::string name = folder->GetName();
        if (!builder->AddNode(folder, kSearcherLabelRAW)) {
            // A root another category already handed over is refused as a duplicate.
            folder->Release();
            continue;
        }
        if (id == IdOf(rootId))
            m_roots[kind] = id;
        else if (id == groupId)
            m_folders[key] = id;
        else
            m_folders[name] = id;
    }
    // Marks the kind even when the builder refused the root, so the next new group does not offer
    // it again.
    if (rootMade) m_roots[kind] = IdOf(rootId);
    // Inserting into a std::map leaves its iterators valid, so found still tells whether the key
    // was missing on entry.
    if (found == m_folders.end()) m_folders[key] = groupId;
    m_newFolders.clear();
    return placed;
}
