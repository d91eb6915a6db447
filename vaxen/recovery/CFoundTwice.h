#pragma once
// A file found by two routes is written once. A deep scan lists a deleted file both in its file
// system's tree and among the carved files, whose header sector is then the file's first data sector.
// The file system's copy is the exact one (its recorded size, name and dates), so a recovery writes
// the carved copy only when no file-system file of the same recovery starts on that byte with about
// its size, or when that file could not be written whole. Both stay listed; only the writing is once.
//
// Use: AddFileSystemFile for every file-system file the recovery will write, before any copy; a carved
// file for which HasTwin holds is put off until the file-system files are written (SetWritten), and
// then skipped when WrittenTwin names one.

#include <cstdint>
#include <map>
#include <set>

class IDataRecovery;
class IFileNode;

class CFoundTwice {
public:
    // A carved end found past the file's own end lies a few sectors or clusters beyond it; a
    // file-system file that differs more in size is another file whose clusters were used again.
    static constexpr uint64_t kSizeTolerance = 64 * 1024;

    // Notes a file of a file-system tree (not a carved one) that this recovery writes.
    void AddFileSystemFile(IFileNode* node, IDataRecovery* recovery);
    // Notes a carved file of this recovery: one marked as not whole marks the deleted file-system file
    // that starts on the same byte (HasMarkedCarvedTwin).
    void AddCarvedFile(IFileNode* carved, IDataRecovery* recovery);
    // Whether a deleted file-system file, not marked yet, starts where a marked carved file starts: it
    // holds what the carver could not walk to a sound end (a file stored in pieces, read as one), and
    // is to be marked as not whole too.
    bool HasMarkedCarvedTwin(IFileNode* node, IDataRecovery* recovery) const;
    // Whether a carved file starts where a noted file starts, with a size within the tolerance.
    bool HasTwin(IFileNode* carved, IDataRecovery* recovery) const;
    // After a noted file's copy: whole when every byte of it was written (the copy did not fail).
    void SetWritten(IFileNode* node, bool whole);
    // The noted file, written whole, that makes the carved file's copy needless; null when none.
    IFileNode* WrittenTwin(IFileNode* carved, IDataRecovery* recovery) const;

private:
    IFileNode* FindTwin(IFileNode* carved, IDataRecovery* recovery, bool writtenOnly) const;

    std::multimap<uint64_t, IFileNode*> m_starts;  // first data byte on the device -> file
    std::set<IFileNode*> m_whole;
    std::set<uint64_t> m_markedCarvedStarts;  // first data bytes of carved files marked as not whole
};
