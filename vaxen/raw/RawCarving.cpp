// The carver's shared declarations; the analysers and the carving searcher join
// this library as they are written.
#include "raw/CRawAnalyserRegistry.h"
#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"
#include "raw/RawFileTypeNames.h"

static_assert(sizeof(RawFileTypeNames) == kRawFileTypeCount * 9);
