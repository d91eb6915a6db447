/*
 * Passes a candidate's name texts through SanitizeTagText on the way in, and the group name again
 * on the way out.
 */
#include "raw/CRawFileInfo.h"

#include "raw/RawCarvingRoutines.h"

void CRawFileInfo::SetName(const std::string& stem)
{
    nameStem = SanitizeTagText(stem);
}

void CRawFileInfo::SetGroup(RawGroupKind kind, const std::string& name)
{
    groupKind = kind;
    groupName = SanitizeTagText(name);
}

void CRawFileInfo::GetGroup(RawGroupKind* kind, std::string* name) const
{
    if (kind) *kind = static_cast<RawGroupKind>(groupKind);
    // The field is public, so its text may not have come through SetGroup.
    if (name) *name = SanitizeTagText(groupName);
}
