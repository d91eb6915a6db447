#pragma once
// How far into its file a movie's index reaches: the chunk offsets (stco, co64) of each track of its
// moov box, and the sizes (stsc, stsz) of the samples of the chunk that lies furthest. A copy carved
// shorter than that lacks media data its index points at (a phone's movie cut inside the free box
// between its index and its media data) and cannot play; so does one whose last samples do not begin
// as its video samples do (a phone's movie cut inside its media data, whose box states its length).

#include <cstdint>
#include <functional>

class CProofBudget;
class CRawFileInfo;
class CSectorWindowReader;
class IStorageDevice;

struct MovieReach {
    bool known = false;  // false: no moov box, no chunk named, tables that do not hold, or over budget
    uint64_t end = 0;    // the byte after the furthest chunk's last sample
    // False when a sample of a track's furthest chunk (within the size read) does not begin as that
    // track's samples do (MPEG-4 visual start codes, AVC/HEVC NAL units, JPEG pictures): other bytes
    // stand where the copy's media data ends.
    bool samplesHold = true;
};

// Reads the moov box among the top-level boxes within the first `size` bytes of the reader's
// candidate. `take` is asked before each table is read, with its byte count; false stops the read.
MovieReach ReadMovieReach(CSectorWindowReader& reader, uint64_t size,
                          const std::function<bool(uint64_t)>& take);

// Marks a carved movie whose index reaches past its size; tables past the budget are not read.
void ProveMovieExtent(CRawFileInfo* info, IStorageDevice* device, CProofBudget* budget);
