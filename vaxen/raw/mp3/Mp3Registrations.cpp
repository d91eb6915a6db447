/*
 * Supplies the table that maps two-byte starts to the MP3 analyser, every row using the same
 * factory. The frame-sync rows cover just the second bytes whose version and layer bits
 * MpegFrameHeader::Parse accepts, so 0xF8 (layer bits 0) and 0xEA (version bits 1) have none.
 */
#include "raw/mp3/Mp3Registrations.h"

#include "raw/mp3/MP3Analyzer.h"

namespace {

// Returns a new analyser on each call and keeps no pointer to it here. Separate instances still
// share the global Mp3FrameSyncLock.
IRawFileAnalyser* CreateMp3()
{
    return new BruteForce::MP3Analyzer();
}

// "ID" (an ID3v2 tag) and the frame-sync words of MPEG-1, MPEG-2 and MPEG-2.5 with any
// layer bits and protection bit, one instance each.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic2, RawKey2('I', 'D'), 3, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF2), 4, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF3), 5, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF4), 6, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF5), 7, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF6), 8, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF7), 9, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFA), 10, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFB), 11, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFC), 12, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFD), 13, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFE), 14, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFF), 15, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xE2), 16, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xE3), 17, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xE4), 18, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xE5), 19, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xE6), 20, &CreateMp3},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xE7), 21, &CreateMp3},
};

}  // namespace

// The span views a constexpr array with static storage, so it stays valid after the return.
std::span<const RawAnalyserRegistration> GetMp3Registrations()
{
    return kRows;
}
