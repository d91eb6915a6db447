#pragma once
// Optional second interface of a tree sink (IDirectoryTree).
//
// Once a node has been handed to the application, the application reads it (names, child chains,
// counts) from other threads under a lock of its own. The tree builder still has to add children to
// such nodes while a scan goes on (a file found late lands in a folder the application already
// shows). A sink that also derives from IHandedNodeGuard lets the builder do exactly those changes
// under the application's lock: the builder calls UpdateHandedNodes with a function that links the
// new children under already handed-over nodes (and under the tree root), and the sink runs it while
// holding the lock its readers take. Everything else the builder does to a node happens before the
// node becomes reachable from a handed-over node. A sink without this interface gets the links made
// directly on the worker thread.

#include <functional>

class IHandedNodeGuard {
public:
    virtual ~IHandedNodeGuard() = default;
    // Runs update at once, on the calling thread, while readers of handed-over nodes are kept out.
    virtual void UpdateHandedNodes(const std::function<void()>& update) = 0;
};
