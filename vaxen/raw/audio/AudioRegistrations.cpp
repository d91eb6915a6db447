/*
 * Supplies the audio rows of the raw analyser registry: each row joins a lookup key taken from a
 * file's first bytes with a number and a factory function, and the accessor exposes the whole
 * table as a span.
 */
#include "raw/audio/AudioRegistrations.h"

#include "raw/audio/AudioAnalysers.h"
#include "raw/audio/AudioStreamAnalysers.h"

namespace {

template <class T>
IRawFileAnalyser* Create()
{
    // The caller owns the new analyser; nothing here keeps a pointer to it.
    return new T();
}

// The two ADTS keys differ in a single bit of the second byte and share one factory.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('O', 'g', 'g', 'S'), 19, &Create<Tolvik::OGGAnalyser>},
    {RawLookup::kMagic4, RawKey4('M', 'A', 'C', ' '), 28, &Create<BruteForce::CAPEAnalyser>},
    {RawLookup::kMagic4, RawKey4('M', 'T', 'h', 'd'), 33, &Create<RawSpeed::MIDAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x0F, 'S', 'I', 'B'), 44, &Create<RawSpeed::SIBAnalyser>},
    {RawLookup::kMagic4, RawKey4('F', 'O', 'R', 'M'), 53, &Create<CFileAIFAnalyzer>},
    {RawLookup::kMagic4, RawKey4('R', 'I', 'F', 'F'), 59, &Create<FileRIFFAnalyser>},
    {RawLookup::kMagic4, RawKey4('.', 's', 'n', 'd'), 72, &Create<FileAUAnalyser>},
    {RawLookup::kMagic4, RawKey4('h', 'd', 'f', 'm'), 77, &Create<FileITLAnalyser>},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF1), 26, &Create<BruteForce::CADTSAnalyser>},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xF9), 27, &Create<BruteForce::CADTSAnalyser>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetAudioRegistrations()
{
    return kRows;
}
