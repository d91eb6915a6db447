#pragma once
// File-system data that a searcher attaches to a found-partition record (its privateData field),
// e.g. the HFS+ volume object of the searcher. Its owner frees what it holds with ReleaseData; the
// partition record never calls it and never deletes it.

class IPrivateData {
public:
    virtual ~IPrivateData() = default;
    // Frees the attached object and clears the pointer to it.
    virtual void ReleaseData() = 0;
};
