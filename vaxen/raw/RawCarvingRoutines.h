#pragma once
// Small routines the carving searcher, the trackers and the analysers share: the
// rules that make a text from a disk safe as a file or folder name, the plain-text
// check of metadata tags, byte-order reads, a backward pattern search, the length of
// data before zero fill and the gzip header check.

#include <cstddef>
#include <cstdint>
#include <string>

// The carved-name rules: trailing blanks cut; the characters 0x01 \ / : ? " < > | *
// CR LF, and every other control character, become "_"; a leading "." becomes "_"
// (so no name is "", ".", ".." or hidden). Applying them twice changes nothing.
std::string SanitizeTagText(const std::string& text);
// True when every character is an ASCII letter, digit, blank or one of , - . @ _
// (an empty text counts as plain).
bool IsPlainTagText(const std::string& text);

// The first four (two) bytes in the given byte order (false: big-endian).
uint32_t RawReadU32(const uint8_t* p, bool littleEndian);
uint16_t RawReadU16(const uint8_t* p, bool littleEndian);

// Searches down from base + end - back to base for the pattern, whose first byte
// must be non-zero at the match; the offset just past the match, 0 when none.
// Reads only base[0 .. end - back + length).
uint64_t FindSignatureBackward(const uint8_t* base, int32_t end, int32_t back, const uint8_t* pattern,
                               int32_t length);
// The length of the data up to and including its last non-zero byte (0 when all
// bytes are zero).
int32_t FindZeroTail(const uint8_t* data, int32_t length);
// 1F 8B 08, flags below 32, operating-system byte below 14 or 255 (unknown, as Python's gzip module
// writes it); needs 10 bytes.
bool IsGzipHeader(const uint8_t* bytes, size_t length);

// A name of at most maxBytes bytes, cut at a UTF-8 character boundary.
std::string CutUtf8(const std::string& text, size_t maxBytes);

class IStorageDevice;
// A walk's size cut to the bytes the device holds from the candidate's start sector on.
int64_t ClampToDevice(int64_t size, IStorageDevice* device, int64_t startSector);

class CSectorWindowReader;
// Whether the data [from, to) of a file whose header states its size (`fileSize`) ends in zeros over
// at least an eighth of that size (and kZeroClaimFloor bytes): nine 512-byte looks over that
// stretch, its last one included, all zero. Such a file is as likely a copy cut short before
// never-written space as a whole one ending in silence or black rows.
constexpr uint64_t kZeroClaimFloor = 8192;
bool EndsInZeroStretch(CSectorWindowReader* reader, uint64_t from, uint64_t to, uint64_t fileSize);

// A name stem that carries the file's sectors as "start-last" at `at` (the stem's start, or after
// the group name a grouped file's stem begins with) says the given last sector there, so the name
// agrees with the extent the file was carved with after its end was found, guessed or cut. A stem
// without that range there is left as it is.
void AgreeSectorRangeName(std::string* stem, size_t at, int64_t startSector, int64_t lastSector);
