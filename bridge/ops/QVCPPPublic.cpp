#include "ops/QVCPPPublic.h"

#include <cstdio>

#include "base/EngineLog.h"
#include "nodes/IFileNode.h"
#include "ops/QVUIPublic.h"
#include "recovery/CRecoveryTarget.h"

QVCPPPublic& SharedCPPPublic()
{
    static QVCPPPublic instance;
    return instance;
}

IFilesystemNode* QVCPPPublic::GetFileSystemNode(IFileNode* node)
{
    if (!node) return nullptr;
    IFileNode* current = node;
    for (int count = 0; current->GetParent() && count < kMaxTreeDepth; ++count)
        current = current->GetParent();
    return dynamic_cast<IFilesystemNode*>(current);
}

uint32_t QVCPPPublic::GetFileSystemType(IFileNode* node)
{
    IFilesystemNode* root = GetFileSystemNode(node);
    if (!root) return kSearcherNone;
    const uint32_t type = root->GetSearcherType();
    return type >= kSearcherHFSPlus && type < kSearcherNone ? type : static_cast<uint32_t>(kSearcherNone);
}

std::unique_ptr<CRecoveryTarget> QVCPPPublic::MakeRecoveredFilePath(IFileNode* node,
                                                                    const std::string& folder,
                                                                    RecoveredNameCounters& counters,
                                                                    RecoveredSuffixCounters* suffixes)
{
    if (!node || folder.empty() || node->IsShow() == 0) return nullptr;
    // A node whose folders go deeper than the limit would lose the outer ones of its path: it gets
    // no place, and the log says why.
    int depth = 0;
    for (IFileNode* up = node->GetParent(); up; up = up->GetParent()) {
        if (++depth > kMaxTreeDepth) {
            WriteLog("%s:%d path of %s deeper than %d folders\n", "MakeRecoveredFilePath", __LINE__,
                     node->GetName() ? node->GetName() : "", kMaxTreeDepth);
            return nullptr;
        }
    }
    const uint32_t type = GetFileSystemType(node);
    if (type == kSearcherNone) return nullptr;
    const std::string prefix = QVUIPublic::GetFileSystemStrByType(type);
    auto target = std::make_unique<CRecoveryTarget>(folder);
    if (!target->IsOpen()) return nullptr;

    // The file-system folder: the first free number of this run, then the same one for the run.
    const uint32_t number = counters.count(type) ? counters[type] : 0;
    if (number < 1) {
        const uint32_t chosen = target->EnterNumberedFolder(prefix, 1);
        if (chosen == 0) return nullptr;
        counters[type] = chosen;
    } else {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04u", number);
        if (!target->EnterFolder(prefix + digits)) return nullptr;
    }

    const std::vector<std::string> parts = QVUIPublic::GetPathPartsByFileNode(node);
    const bool folderNode = node->IsDirectory() != 0;
    const size_t folders = folderNode ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < folders; ++i) {
        if (!target->EnterFolder(parts[i])) return nullptr;
    }
    if (folderNode) return nullptr;
    if (!target->CreateFile(parts.back(), suffixes)) return nullptr;
    return target;
}
