/*
 * Matches carved files to file-system files by the first data byte that the data recovery reports
 * for each. The two Add methods fill the indexes and the lookups only read them, so both kinds of
 * file must be added before the first question. Node pointers are kept as they are and read again
 * in FindTwin, so the nodes must outlive this object.
 */
#include "recovery/CFoundTwice.h"

#include "nodes/CFileNode.h"
#include "nodes/IFileNode.h"
#include "recovery/IDataRecovery.h"

void CFoundTwice::AddFileSystemFile(IFileNode* node, IDataRecovery* recovery)
{
    uint64_t start = 0;
    if (node && recovery && recovery->GetFirstDataByte(node, &start)) m_starts.emplace(start, node);
}

void CFoundTwice::AddCarvedFile(IFileNode* carved, IDataRecovery* recovery)
{
    const CFileNode* node = CFileNode::FromNode(carved);
    uint64_t start = 0;
    if (node && node->IsContentGuessed() && recovery && recovery->GetFirstDataByte(carved, &start))
        m_markedCarvedStarts.insert(start);
}

bool CFoundTwice::HasMarkedCarvedTwin(IFileNode* node, IDataRecovery* recovery) const
{
    const CFileNode* fileNode = CFileNode::FromNode(node);
    if (!fileNode || m_markedCarvedStarts.empty() || !node->IsDeleted() || node->IsDirectory() ||
        fileNode->IsContentGuessed())
        return false;
    uint64_t start = 0;
    return recovery && recovery->GetFirstDataByte(node, &start) && m_markedCarvedStarts.count(start) != 0;
}

bool CFoundTwice::HasTwin(IFileNode* carved, IDataRecovery* recovery) const
{
    return FindTwin(carved, recovery, false) != nullptr;
}

void CFoundTwice::SetWritten(IFileNode* node, bool whole)
{
    // A later copy that fails takes back an earlier success, so WrittenTwin goes by the last
    // result.
    if (whole) {
        m_whole.insert(node);
    } else {
        m_whole.erase(node);
    }
}

IFileNode* CFoundTwice::WrittenTwin(IFileNode* carved, IDataRecovery* recovery) const
{
    return FindTwin(carved, recovery, true);
}

IFileNode* CFoundTwice::FindTwin(IFileNode* carved, IDataRecovery* recovery, bool writtenOnly) const
{
    uint64_t start = 0;
    if (!carved || !recovery || m_starts.empty() || !recovery->GetFirstDataByte(carved, &start))
        return nullptr;
    const uint64_t size = carved->GetSize();
    const auto range = m_starts.equal_range(start);
    for (auto it = range.first; it != range.second; ++it) {
        const uint64_t other = it->second->GetSize();
        // Sizes are unsigned, so the smaller is subtracted from the larger. Sizes 100000 and
        // 165536 differ by exactly 65536 and still match.
        const uint64_t difference = other > size ? other - size : size - other;
        // Several files can share a start, so a mismatch moves on to the next one.
        if (difference > kSizeTolerance) continue;
        if (writtenOnly && m_whole.count(it->second) == 0) continue;
        return it->second;
    }
    return nullptr;
}
