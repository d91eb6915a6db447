/*
 * Answers the grid's questions about a file by forwarding them to QVUIController and OpNodeData,
 * converting integer flags to bool and names to QString.
 */
#include "results/FileRefBridge.h"

#include "controller/QVUIController.h"
#include "trees/OpNodeData.h"

namespace {

IFileNode* Node(qint64 ref)
{
    // The reference is the node's address held in an integer, so it is valid only as long as that
    // node lives.
    return reinterpret_cast<IFileNode*>(static_cast<intptr_t>(ref));
}

}  // namespace

FileRefBridge DefaultFileRefBridge()
{
    FileRefBridge bridge;
    bridge.isScanRunning = [] { return QVUIController::IsScanRunning() != 0; };
    bridge.isPause = [] { return QVUIController::IsPause() != 0; };
    bridge.fileState = [](qint64 ref) { return OpNodeData::FileNodeState(Node(ref)); };
    bridge.setFileState = [](qint64 ref, int32_t s) { OpNodeData::SetFileNodeWithState(Node(ref), s); };
    bridge.fileName = [](qint64 ref) { return QString::fromStdString(OpNodeData::FileNodeName(Node(ref))); };
    bridge.isDeleted = [](qint64 ref) { return OpNodeData::IsFileNodeDeleted(Node(ref)) == 1; };
    bridge.thumbnail = &QVUIController::ThumbnailForFileRef;
    bridge.treeGeneration = &QVUIController::ResultTreeGeneration;
    return bridge;
}
